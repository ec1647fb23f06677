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
# A connector's loopback log-in whose code exchange is refused, whose callback times out and that is
# refused in the browser: each is published and shown on the connector's row with its cause; the
# list and the event are recorded for the page's test of the row.
tv_case_more_labels(agent_app_tests failure_words_12 "^DispatchOAuthFailure[.]")
set(TV_CONNECTOR_LOGIN_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/connector_login_replies.json)
add_test(NAME connector_login_replies_record
  COMMAND agent_app_tests
    --gtest_filter=DispatchOAuthFailure.ARefusedExchangeATimedOutCallbackAndARefusalInTheBrowserAreShownOnTheRow)
set_tests_properties(connector_login_replies_record PROPERTIES LABELS "agent_records;failure_words_12"
  FIXTURES_SETUP connector_login_replies ENVIRONMENT "TV_CONNECTOR_LOGIN_REPLIES=${TV_CONNECTOR_LOGIN_REPLIES}")
set_property(TEST ui_workbench_login_failure APPEND PROPERTY FIXTURES_REQUIRED connector_login_replies)
set_property(TEST ui_workbench_login_failure APPEND PROPERTY ENVIRONMENT
  "TV_CONNECTOR_LOGIN_REPLIES=${TV_CONNECTOR_LOGIN_REPLIES}")
tv_ui_labels("frontend;failure_words_12" workbench_login_failure.test.js)
