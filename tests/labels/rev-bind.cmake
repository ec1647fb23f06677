# Thirteenth security round, the market's install bound to its step also across a log-in: a package
# that asks for a log-in before it installs is installed, once the log-in completes, only while its
# entry is still the one the step showed.
tv_case_more_labels(agent_app_tests security_review_13 "^DispatchInstallLogInBinding[.]")
