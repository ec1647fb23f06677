# Twelfth reliability round, a turn on a full disk: a turn whose record is held answers that it is
# kept in memory and written once there is room (the page's notice says the same, and the page
# draws it once, not as a failed send); the store tries held events again on a timer, so they are
# written once space returns without a later event; held events are written a line at a time, as
# far as the room goes; a link at a session's log is not read. The held turn's reply and notice
# are recorded for the page's test, which reads them.
tv_case_more_labels(agent_app_tests reliability_12 "^DispatchHeldTurns[.]" "^SessionHeldLines[.]")
set(TV_HELD_TURNS_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/held_turns_replies.json)
add_test(NAME held_turns_replies_record
  COMMAND agent_app_tests "--gtest_filter=DispatchHeldTurns.AHeldTurnAnswersThatItIsKeptAndIsWrittenOnceSpaceReturnsWithoutALaterEvent")
set_tests_properties(held_turns_replies_record PROPERTIES LABELS "agent_store;reliability_12"
  FIXTURES_SETUP held_turns_replies ENVIRONMENT "TV_HELD_TURNS_REPLIES=${TV_HELD_TURNS_REPLIES}")
set_property(TEST ui_workbench_held_record APPEND PROPERTY FIXTURES_REQUIRED held_turns_replies)
set_property(TEST ui_workbench_held_record APPEND PROPERTY ENVIRONMENT "TV_HELD_TURNS_REPLIES=${TV_HELD_TURNS_REPLIES}")
tv_ui_labels("reliability_12" workbench_held_record.test.js)
