# The runtime's join drops the work its stop abandoned, before the objects declared after the
# runtime go (the application's exit).
tv_case_more_labels(base_tests reachable_12 "^RuntimeJoin[.]")
