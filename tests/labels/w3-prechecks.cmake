# Newcomer roads, twelfth round: the check a `task` call meets before its card leaves a stale
# workspace scope as it is (no refresh, nothing disconnected); the call refreshes it.
tv_case_more_labels(agent_app_tests newcomer_roads_12 "^DispatchPluginScope[.]TheCheckBeforeTheCardRefreshesNothing$")
