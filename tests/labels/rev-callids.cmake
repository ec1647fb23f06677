# Thirteenth reliability round, call ids from hostile or broken model servers: ids of ten thousand
# characters, with control characters, quotes or markup, ids that repeat the application's own or
# come hundreds to an answer, are answered each in its own place and approved under the id the
# application gave the call, in its own session only; a call cut by a restart keeps its own reply
# and box when an earlier version made its id up again; the first pruning over an earlier
# version's log hides only the outputs it chose. Logs are recorded for the page's own test.
tv_case_more_labels(agent_app_tests reliability_13 "^DispatchCallIdsHostile[.]")
set(TV_CALL_IDS_HOSTILE_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/call_ids_hostile_replies.json)
add_test(NAME call_ids_hostile_replies_record
  COMMAND agent_app_tests "--gtest_filter=DispatchCallIdsHostile.AnEarlierRunsCutCallKeepsItsReplyWhenItsIdIsMadeUpAgain:DispatchCallIdsHostile.HostileIdsWaitForApprovalEachInItsOwnSessionAndCall")
set_tests_properties(call_ids_hostile_replies_record PROPERTIES LABELS "agent_store;reliability_13"
  FIXTURES_SETUP call_ids_hostile_replies ENVIRONMENT "TV_CALL_IDS_HOSTILE_REPLIES=${TV_CALL_IDS_HOSTILE_REPLIES}")
set_property(TEST ui_workbench_call_ids APPEND PROPERTY FIXTURES_REQUIRED call_ids_hostile_replies)
set_property(TEST ui_workbench_call_ids APPEND PROPERTY ENVIRONMENT
  "TV_CALL_IDS_HOSTILE_REPLIES=${TV_CALL_IDS_HOSTILE_REPLIES}")
