# Out of memory in the window's commands and background jobs, the built-in catalogue's installs.
tv_case_more_labels(agent_app_tests reliability_12 "^DispatchBuiltinCatalogue[.]")
tv_case_more_labels(base_tests reliability_12 "^MemoryReserve[.](TwoFailuresAtOnce|ABackgroundJob)")
tv_case_more_labels(ipc_tests reliability_12 "^DispatcherOutOfMemory[.]")
