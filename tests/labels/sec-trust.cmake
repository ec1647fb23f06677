# Thirteenth security round, trust and install: a workspace's connectors and plug-ins, and a
# market's or a package's entries, say what they run (the command with each argument, the
# environment's names, the approval mode, the hooks) before the user trusts or installs them, and
# nothing is installed before that.
tv_case_more_labels(agent_app_tests security_review_13 "^DispatchTrustRows[.]")
set_property(TEST ui_trust_rows APPEND PROPERTY LABELS security_review_13)
