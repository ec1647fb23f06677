# The memory reserve's wait ends by its own bound when memory never comes back.
tv_case_more_labels(base_tests reliability_12 "^MemoryReserveWait[.]")
