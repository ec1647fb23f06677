# A model its provider stopped is said in the chat and named to the proxy's callers.
tv_case_more_labels(llm_chat_tests reliability_14
  "^ChatStreamTest[.]AModelItsProviderStoppedIsSaidInTheChat$")
tv_case_more_labels(llm_proxy_tests reliability_14
  "^ProxyServerTest[.]AModelItsProviderStoppedIsNamedToTheCaller$")
# Two connectors whose names join to one tool name: the first by name keeps it, the other's row says so.
tv_case_more_labels(agent_app_tests reliability_14
  "^DispatchToolNameClash[.]TheConnectorFirstByNameKeepsTheNameWhicheverConnectsFirst$")
# A stored result that answers no call reaches the model as a note.
tv_case_more_labels(agent_app_tests reliability_14
  "^DispatchUnansweredResult[.]AResultThatAnswersNoCallIsANoteForTheModel$")
# Whole calls streamed without "index" under a repeated id or none run each.
tv_case_more_labels(agent_app_tests reliability_14
  "^DispatchUnindexedCalls[.]WholeCallsUnderARepeatedIdOrNoneRunEach$")
# Two ask_user calls of one answer: the question names the call that asked it, and the page ties its
# card to that call's box; the events are recorded for the page's test.
tv_case_more_labels(agent_app_tests reliability_14 "^DispatchTwoAsks[.]TheQuestionNamesTheCallThatAskedIt$")
set(TV_TWO_ASKS_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/two_asks_replies.json)
add_test(NAME two_asks_replies_record
  COMMAND agent_app_tests "--gtest_filter=DispatchTwoAsks.TheQuestionNamesTheCallThatAskedIt")
set_tests_properties(two_asks_replies_record PROPERTIES LABELS "agent_store;reliability_14"
  FIXTURES_SETUP two_asks_replies ENVIRONMENT "TV_TWO_ASKS_REPLIES=${TV_TWO_ASKS_REPLIES}")
set_property(TEST ui_workbench_two_asks APPEND PROPERTY FIXTURES_REQUIRED two_asks_replies)
set_property(TEST ui_workbench_two_asks APPEND PROPERTY ENVIRONMENT "TV_TWO_ASKS_REPLIES=${TV_TWO_ASKS_REPLIES}")
tv_ui_labels("reliability_14" workbench_two_asks.test.js)
# Sub-task ids never repeat in one process.
tv_case_more_labels(agent_subagents_tests reliability_14 "^SubtaskIds[.]IdsTakenAtOnceNeverRepeat$")
# A connector's answer under an id its request does not carry fails the call with that cause.
tv_case_more_labels(agent_app_tests reliability_14
  "^DispatchUnmatchedAnswer[.]AnAnswerUnderAnotherIdFailsTheCallWithItsCause$")
# What a full disk holds is bounded per session: one session's large turns never stop another's.
tv_case_more_labels(agent_app_tests reliability_14
  "^DispatchHeldPerSession[.]OneSessionsLargeTurnsDoNotStopAnothersTurn$")
# A file that repeated ids on a full disk: its copy is made at the next listing once there is room,
# and its refusals are said without a program head.
tv_case_more_labels(agent_app_tests reliability_14
  "^DispatchRepeatedCopyLater[.]TheCopyIsMadeAtTheNextListingAndRefusalsHaveNoProgramHead$")
# A write a read-only disk refuses is said in Chinese.
tv_case_more_labels(agent_app_tests reliability_14
  "^DispatchReadOnlyDisk[.]AWriteRefusedByAReadOnlyDiskIsSaidInChinese$")
# Review: many sessions held at once on a full disk stop together at the folder's bound.
tv_case_more_labels(agent_app_tests reliability_14
  "^DispatchHeldPerSession[.]ManySessionsTogetherStopAtTheFoldersBound$")
# Review: a late second answer of an earlier call, its id as text or a float, fails no other call.
tv_case_more_labels(agent_app_tests reliability_14
  "^DispatchUnmatchedAnswer[.]ALateAnswerOfAnEarlierCallFailsNoOtherCall$")
