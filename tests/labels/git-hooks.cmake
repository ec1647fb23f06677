# Twelfth security round, the git tool: the remote forms that run the repository's hook whatever git
# is told refused before the card while it holds one (with the kernel's confinement and without it).
tv_case_more_labels(agent_app_tests security_review_12 "^DispatchGitHooks[.]")
