# The application's own writers held off a git directory named in any case, and the roads of a
# screenshot and of the workspace's connectors and experts into it, while a git call runs.
tv_case_more_labels(agent_app_tests security_review_12 "^DispatchGitRaceRoads[.]")
