# Twelfth security round, the git tool: no call starts git's housekeeping, which git would run as a
# detached process that leaves the call's group and outlives the application.
tv_case_more_labels(agent_app_tests security_review_12 "^DispatchGitHousekeeping[.]")
# The answer's word on the user's credential store comes from the store's own line, never from an
# address of the repository's that quotes it.
tv_case_more_labels(agent_app_tests security_review_12 "^DispatchGitStoreLockSaid[.]")
