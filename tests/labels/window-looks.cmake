# Where the workbench page leaves the keyboard and the log's view: a card answered from the
# keyboard gives it to the composer, and a session at its end stays there across a resize.
tv_ui_labels("workbench_page;newcomer_roads_12" workbench_looks.test.js)
# The keyring's words by their cause: a log-in that meets the keyring still unreadable says the
# cause once, above the log-in card (the causes as the application answered them, recorded).
set_property(TEST ui_keyring_words APPEND PROPERTY FIXTURES_REQUIRED keyring_cause_replies)
set_property(TEST ui_keyring_words APPEND PROPERTY ENVIRONMENT "TV_KEYRING_CAUSE_REPLIES=${TV_KEYRING_CAUSE_REPLIES}")
tv_ui_labels("newcomer_roads_12" keyring_words.test.js)
