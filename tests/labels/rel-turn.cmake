# Thirteenth reliability round, nothing the user sent is lost or hidden: a turn whose context is
# compacted first goes on when the sessions folder is full, held and written in order once space
# returns, its user message kept.
tv_case_more_labels(agent_app_tests reliability_13 "^DispatchHeldCompaction[.]")
