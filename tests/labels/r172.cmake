# A workspace plug-in edited while a turn runs: its connector's next call is not run.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchPluginScopeCall[.]APluginEditedDuringATurnStopsItsConnectorsNextCall$")
