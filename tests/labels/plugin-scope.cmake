# A trusted workspace plug-in edited after it was trusted: its connector and sub-agent leave with
# its trust, at the first listing or `task` call that reads them.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchPluginScope[.]")
