# The memory reserve's wait ends by its own bound when memory never comes back.
tv_case_more_labels(base_tests reliability_12 "^MemoryReserveWait[.]")
# The owner's channel editor writes back its pictures' blob references: the command handlers'
# answers for a channel with an avatar and a cover are recorded for the page's test.
tv_case_more_labels(ipc_tests reliability_12 "^ChannelPictureReplies[.]")
set(TV_CHANNEL_PICTURE_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/channel_picture_replies.json)
add_test(NAME channel_picture_replies_record
  COMMAND ipc_tests --gtest_filter=ChannelPictureReplies.TheOwnersChannelIsListedWithItsPicturesReferences)
set_tests_properties(channel_picture_replies_record PROPERTIES LABELS "conversations;reliability_12"
  FIXTURES_SETUP channel_picture_replies ENVIRONMENT "TV_CHANNEL_PICTURE_REPLIES=${TV_CHANNEL_PICTURE_REPLIES}")
set_property(TEST ui_channel_pictures APPEND PROPERTY FIXTURES_REQUIRED channel_picture_replies)
set_property(TEST ui_channel_pictures APPEND PROPERTY ENVIRONMENT "TV_CHANNEL_PICTURE_REPLIES=${TV_CHANNEL_PICTURE_REPLIES}")
tv_ui_labels("reliability_12" channel_pictures.test.js)
# A window's answer that memory ran out while it was made answers the cause in words.
tv_case_more_labels(ipc_tests reliability_12 "^DispatcherAnswerOutOfMemory[.]")
