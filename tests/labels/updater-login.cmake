# The update check with its server unreachable (refused, a name that does not resolve), invoked as
# the page invokes it: the rejection names the reason, and the page's toast says it once in
# Chinese; the rejections are recorded for the page's test.
tv_case_more_labels(ipc_tests failure_words_12 "^UpdateCheckCause[.]")
set(TV_UPDATE_CHECK_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/update_check_replies.json)
add_test(NAME update_check_replies_record
  COMMAND ipc_tests --gtest_filter=UpdateCheckCause.AnUnreachableServerIsNamedWithItsReasonNotTheProxysStatus)
set_tests_properties(update_check_replies_record PROPERTIES LABELS "updater;failure_words_12"
  FIXTURES_SETUP update_check_replies ENVIRONMENT "TV_UPDATE_CHECK_REPLIES=${TV_UPDATE_CHECK_REPLIES}")
set_property(TEST ui_update_cause APPEND PROPERTY FIXTURES_REQUIRED update_check_replies)
set_property(TEST ui_update_cause APPEND PROPERTY ENVIRONMENT "TV_UPDATE_CHECK_REPLIES=${TV_UPDATE_CHECK_REPLIES}")
tv_ui_labels("frontend;updater;failure_words_12" update_cause.test.js)
