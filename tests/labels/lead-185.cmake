# The start-up benchmark's static copy of the log-in view is made as `make bench` makes it, from
# the page's own start scripts: a change to the page that stops it fails here.
add_test(NAME bench_static_copy
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/support/bench_static_copy_test.py ${CMAKE_SOURCE_DIR})
set_tests_properties(bench_static_copy PROPERTIES LABELS "frontend;newcomer_roads_14")

# The libraries of src/ depend downwards only (agent on base, crypto and net; shell on base): an
# include against the order fails here, and the self-test plants such includes and checks each is
# caught.
add_test(NAME layers_src COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check-src-layers.py ${CMAKE_SOURCE_DIR})
add_test(NAME layers_src_self_test COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check-src-layers.py --self-test)
set_tests_properties(layers_src layers_src_self_test PROPERTIES LABELS "layers_agent_app;newcomer_roads_14")

# The try-out's node keeps each password only as its Argon2id record, an earlier state's clear
# password included.
tv_case_more_labels(pairing_tests newcomer_roads_14 "^NodeRestart[.]PasswordsAreKeptOnlyAsTheirRecords$")
# A record of another cost than the node's own, or one that does not read, matches no password.
tv_case_more_labels(pairing_tests newcomer_roads_14 "^NodePasswordRecords[.]")

# The hold of a full disk lets texts go past its bound: told to the page at once (recorded for the
# page's test), never receipted; the page says how many, why, and what the senders see.
tv_case_more_labels(connection_tests newcomer_roads_14 "^HeldOnFullDisk[.]MessagesLetGoPastTheBoundAreToldAtOnce$")
tv_case_more_labels(ipc_tests newcomer_roads_14
  "^Disks/DiskFullTest[.]TextsLetGoPastTheHoldsBoundAreToldAtOnceAndNeverReceipted/Injected$")
# A page that starts after texts were let go is told the total at its im_ready.
tv_case_more_labels(ipc_tests newcomer_roads_14
  "^Disks/DiskFullTest[.]APageThatStartsAgainIsToldTheTextsLetGoBeforeIt/Injected$")
set(TV_HELD_LET_GO_EVENTS ${CMAKE_CURRENT_BINARY_DIR}/held_let_go_events.json)
set(TV_HELD_LET_GO_AGAIN ${CMAKE_CURRENT_BINARY_DIR}/held_let_go_again.json)
add_test(NAME held_let_go_events_record
  COMMAND ipc_tests "--gtest_filter=Disks/DiskFullTest.TextsLetGoPastTheHoldsBoundAreToldAtOnceAndNeverReceipted/Injected:Disks/DiskFullTest.APageThatStartsAgainIsToldTheTextsLetGoBeforeIt/Injected")
set_tests_properties(held_let_go_events_record PROPERTIES LABELS "conversations;newcomer_roads_14"
  FIXTURES_SETUP held_let_go_events
  ENVIRONMENT "TV_HELD_LET_GO_EVENTS=${TV_HELD_LET_GO_EVENTS};TV_HELD_LET_GO_AGAIN=${TV_HELD_LET_GO_AGAIN}")
set_property(TEST ui_held_let_go APPEND PROPERTY FIXTURES_REQUIRED held_let_go_events)
set_property(TEST ui_held_let_go APPEND PROPERTY ENVIRONMENT "TV_HELD_LET_GO_EVENTS=${TV_HELD_LET_GO_EVENTS}")
set_property(TEST ui_held_let_go APPEND PROPERTY ENVIRONMENT "TV_HELD_LET_GO_AGAIN=${TV_HELD_LET_GO_AGAIN}")
tv_ui_labels("conversations;newcomer_roads_14" held_let_go.test.js)

# The header's plan box follows the session's plan mode however it was set ("/plan", another
# client), from answers recorded from the application.
tv_ui_labels("workbench;newcomer_roads_14" workbench_plan_box.test.js)

# A package that is no zip archive is refused with the reader's cause in Chinese.
tv_case_more_labels(agent_app_tests newcomer_roads_14 "^DispatchImport[.]PreviewAndApplyPackages$")
tv_case_more_labels(agent_host_tests newcomer_roads_14
  "^AgentBridgeServerTest[.]ACommandThatNeedsNoTurnCarriesItsReplyOnTheStream$")
