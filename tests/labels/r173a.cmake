# A connector's loopback log-in refused with the authorisation server's own texts (a token answer
# with a secret in it, a refusal whose description carries markup): recorded through the agent
# application's dispatcher for the page's test of the row.
set(TV_CONNECTOR_LOGIN_OUTSIDE_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/connector_login_outside_replies.json)
add_test(NAME connector_login_outside_replies_record
  COMMAND agent_app_tests
    --gtest_filter=DispatchOAuthFailure.TokenAnswersAndBrowserRefusalsFromTheServerAreSaidWithoutTheirSecrets)
set_tests_properties(connector_login_outside_replies_record PROPERTIES LABELS "agent_records;failure_words_12"
  FIXTURES_SETUP connector_login_outside_replies
  ENVIRONMENT "TV_CONNECTOR_LOGIN_OUTSIDE_REPLIES=${TV_CONNECTOR_LOGIN_OUTSIDE_REPLIES}")
set_property(TEST ui_workbench_login_outside APPEND PROPERTY FIXTURES_REQUIRED connector_login_outside_replies)
set_property(TEST ui_workbench_login_outside APPEND PROPERTY ENVIRONMENT
  "TV_CONNECTOR_LOGIN_OUTSIDE_REPLIES=${TV_CONNECTOR_LOGIN_OUTSIDE_REPLIES}")
tv_ui_labels("frontend;failure_words_12" workbench_login_outside.test.js)
# The update check with its server answering for itself (404, 500, a 502 in the check proxy's words,
# long, with markup or in another language) and with TLS failing: recorded through the window's
# command handler for the page's test of the toast.
set(TV_UPDATE_CHECK_MORE_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/update_check_more_replies.json)
add_test(NAME update_check_more_replies_record
  COMMAND ipc_tests --gtest_filter=UpdateCheckCause.AServerThatAnswersForItselfAndATlsFailureAreNamedByTheirOwnCause)
set_tests_properties(update_check_more_replies_record PROPERTIES LABELS "updater;failure_words_12"
  FIXTURES_SETUP update_check_more_replies
  ENVIRONMENT "TV_UPDATE_CHECK_MORE_REPLIES=${TV_UPDATE_CHECK_MORE_REPLIES}")
set_property(TEST ui_update_cause_more APPEND PROPERTY FIXTURES_REQUIRED update_check_more_replies)
set_property(TEST ui_update_cause_more APPEND PROPERTY ENVIRONMENT
  "TV_UPDATE_CHECK_MORE_REPLIES=${TV_UPDATE_CHECK_MORE_REPLIES}")
tv_ui_labels("frontend;updater;failure_words_12" update_cause_more.test.js)
