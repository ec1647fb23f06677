# Where the workbench page leaves the keyboard and the log's view: a card answered from the
# keyboard gives it to the composer, and a session at its end stays there across a resize.
tv_ui_labels("workbench_page;newcomer_roads_12" workbench_looks.test.js)
# The keyring's words by their cause: a log-in that meets the keyring still unreadable says the
# cause once, above the log-in card (the causes as the application answered them, recorded).
set_property(TEST ui_keyring_words APPEND PROPERTY FIXTURES_REQUIRED keyring_cause_replies)
set_property(TEST ui_keyring_words APPEND PROPERTY ENVIRONMENT "TV_KEYRING_CAUSE_REPLIES=${TV_KEYRING_CAUSE_REPLIES}")
tv_ui_labels("newcomer_roads_12" keyring_words.test.js)
# 安全设置's band by the same causes: why the system store missed the device vault's password, as
# device_key_place answers it (recorded for the page's test), said with the log-in card's remedy.
tv_case_more_labels(ipc_tests newcomer_roads_12 "^KeyringCause[.]ThePasswordKeptInTheFileSaysWhyTheSystemStoreMissedIt$")
set(TV_KEYRING_PLACE_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/keyring_place_replies.json)
add_test(NAME keyring_place_replies_record
  COMMAND ipc_tests --gtest_filter=KeyringCause.ThePasswordKeptInTheFileSaysWhyTheSystemStoreMissedIt)
set_tests_properties(keyring_place_replies_record PROPERTIES LABELS "ipc;newcomer_roads_12"
  FIXTURES_SETUP keyring_place_replies ENVIRONMENT "TV_KEYRING_PLACE_REPLIES=${TV_KEYRING_PLACE_REPLIES}")
set_property(TEST ui_keyring_words APPEND PROPERTY FIXTURES_REQUIRED keyring_place_replies)
set_property(TEST ui_keyring_words APPEND PROPERTY ENVIRONMENT "TV_KEYRING_PLACE_REPLIES=${TV_KEYRING_PLACE_REPLIES}")
# One set of drawn window buttons in one order in the log-in view and the main view.
tv_ui_labels("newcomer_roads_12" window_controls.test.js)
