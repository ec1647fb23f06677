# Twelfth security round, the git tool: the gc that a commit or a fetch starts runs inside the
# call, never as a detached process that leaves the call's group and outlives the application.
tv_case_more_labels(agent_app_tests security_review_12 "^DispatchGitHousekeeping[.]")
