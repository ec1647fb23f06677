# Twelfth reliability round, a file sent from this machine: its upload leaves it in this machine's
# cache and its send to someone the node keeps nothing for is refused as away; the answers are
# recorded for the page's test of the own file's bubble, drawn as held from its first drawing on
# and again so when the failed send draws its row anew.
tv_case_more_labels(ipc_tests reliability_12 "^OwnFile[.]")
set(TV_OWN_FILE_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/own_file_replies.json)
add_test(NAME own_file_replies_record
  COMMAND ipc_tests --gtest_filter=OwnFile.AFileSentFromHereIsInItsCacheAndItsSendToSomeoneAwayIsRefused)
set_tests_properties(own_file_replies_record PROPERTIES LABELS "conversations;reliability_12"
  FIXTURES_SETUP own_file_replies ENVIRONMENT "TV_OWN_FILE_REPLIES=${TV_OWN_FILE_REPLIES}")
set_property(TEST ui_own_file APPEND PROPERTY FIXTURES_REQUIRED own_file_replies)
set_property(TEST ui_own_file APPEND PROPERTY ENVIRONMENT "TV_OWN_FILE_REPLIES=${TV_OWN_FILE_REPLIES}")
tv_ui_labels("composer;reliability_12" own_file.test.js)
