# Thirteenth reliability round, call ids a model's server chose: a call takes an id of its own in
# its session (a server that numbers its calls afresh in each answer still gets every current
# output after a pruning; two calls of one id are answered in their own places and order), ids
# made up for calls without one never repeat across a restart, streamed calls without "index" run
# as their calls, and a call cut while it waited is answered right after its answer's results. A
# log an earlier version wrote, with the server's ids as they came, is recorded for the page's
# test, which draws each call's result in its own box.
tv_case_more_labels(agent_app_tests reliability_13 "^DispatchCallIds[.]")
tv_case_more_labels(agent_core_tests reliability_13 "^CallIds[.]"
  "^Render[.](ACallLeftWithoutResultIsAnsweredRightAfterItsCallsOtherResults|PrunedOutputsGiveTheirSizeInCharacters)$")
tv_case_more_labels(agent_model_tests reliability_13 "^OpenAiComplete[.]MadeUpIdsDifferAcrossBothPathsAndProcesses$"
  "^StreamParse[.](FragmentsWithoutIndexStartACallWithEachNewId|FinishingToolCallsMakesUpIdsAndDropsBrokenArguments)$")
set(TV_CALL_IDS_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/call_ids_replies.json)
add_test(NAME call_ids_replies_record
  COMMAND agent_app_tests "--gtest_filter=DispatchCallIds.AnEarlierVersionsLogRendersAndPrunesEachCallInItsPlace")
set_tests_properties(call_ids_replies_record PROPERTIES LABELS "agent_store;reliability_13"
  FIXTURES_SETUP call_ids_replies ENVIRONMENT "TV_CALL_IDS_REPLIES=${TV_CALL_IDS_REPLIES}")
set_property(TEST ui_workbench_call_ids APPEND PROPERTY FIXTURES_REQUIRED call_ids_replies)
set_property(TEST ui_workbench_call_ids APPEND PROPERTY ENVIRONMENT "TV_CALL_IDS_REPLIES=${TV_CALL_IDS_REPLIES}")
tv_ui_labels("reliability_13" workbench_call_ids.test.js)
