# A connector of one name declared by two workspaces stays connected when either one's trust goes.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchTrust[.]AConnectorOfTheSameNameFromAnotherWorkspaceStaysConnectedWhenOneLeaves$")
