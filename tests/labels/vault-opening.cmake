# The start's opening of the device vault while the person is at the keyring's unlock prompt: a
# log-in and the log-in view's list wait for it and answer with what it opened, a lock meanwhile
# wins over it, and the page's commands answer while more calls wait on it than there are
# blocking workers. The answers are recorded for the page's test of the log-in view.
tv_case_more_labels(ipc_tests reliability_12 "^VaultOpening[.]")
set(TV_VAULT_OPENING_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/vault_opening_replies.json)
add_test(NAME vault_opening_replies_record
  COMMAND ${CMAKE_COMMAND} -E env TV_VAULT_OPENING_REPLIES=${TV_VAULT_OPENING_REPLIES}
    $<TARGET_FILE:ipc_tests> --gtest_filter=VaultOpening.ALogInDuringThePromptLogsInOnceThePersonAnswers:VaultOpening.ALockDuringThePromptWinsOverTheOpening)
set_tests_properties(vault_opening_replies_record PROPERTIES LABELS "ipc;reliability_12"
  FIXTURES_SETUP vault_opening_replies)
# The log-in view's 连接 during the prompt waits with the back end and logs in once it opened.
set_property(TEST ui_vault_opening APPEND PROPERTY FIXTURES_REQUIRED vault_opening_replies)
set_property(TEST ui_vault_opening APPEND PROPERTY ENVIRONMENT "TV_VAULT_OPENING_REPLIES=${TV_VAULT_OPENING_REPLIES}")
tv_ui_labels("reliability_12" vault_opening.test.js)
# The real window's locked keyring: 连接 during the unlock prompt, and a lock during it.
set_property(TEST keyring_standin_locked_desktop APPEND PROPERTY LABELS reliability_12)
