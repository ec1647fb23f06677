# Out of memory in the window's commands and background jobs, the built-in catalogue's installs.
tv_case_more_labels(agent_app_tests reliability_12 "^DispatchBuiltinCatalogue[.]")
tv_case_more_labels(base_tests reliability_12 "^MemoryReserve[.](TwoFailuresAtOnce|WithTheWholeReserveSpent|ABackgroundJob)")
tv_case_more_labels(ipc_tests reliability_12 "^DispatcherOutOfMemory[.]")
# The owner's group and channel editors keep the name the node holds: the command handlers' answers
# for an 83-character name and a Persian name with U+200C are recorded for the page's test.
tv_case_more_labels(social_tests reliability_12 "^GroupNameReplies[.]")
set(TV_GROUP_NAME_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/group_name_replies.json)
add_test(NAME group_name_replies_record
  COMMAND social_tests --gtest_filter=GroupNameReplies.TheOwnersNamesAreListedBesideTheShownOnesAndKeptWhenTheTopicChanges)
set_tests_properties(group_name_replies_record PROPERTIES LABELS "conversations;reliability_12"
  FIXTURES_SETUP group_name_replies ENVIRONMENT "TV_GROUP_NAME_REPLIES=${TV_GROUP_NAME_REPLIES}")
set_property(TEST ui_group_names APPEND PROPERTY FIXTURES_REQUIRED group_name_replies)
set_property(TEST ui_group_names APPEND PROPERTY ENVIRONMENT "TV_GROUP_NAME_REPLIES=${TV_GROUP_NAME_REPLIES}")
tv_ui_labels("reliability_12" group_names.test.js)
