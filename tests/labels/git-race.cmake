# The git tool's settings read by git as they were judged: the application's own writers held off a
# repository's git directories while a git call runs, and read calls reaching no remote.
tv_case_more_labels(agent_app_tests security_review_12 "^DispatchGitRace[.]")
tv_case_more_labels(agent_core_tests security_review_12 "^RepoWriteGate[.]")
