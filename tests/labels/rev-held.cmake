# Twelfth reliability round, reviewed: a turn stored whose metadata waits for the disk says it is
# stored, and the metadata is written by the store's retries; an event larger than the whole file
# system is given up with a note in its place, so the events after it are written.
tv_case_more_labels(agent_app_tests reliability_12 "^DispatchHeldMeta[.]")
