# The window's failures said in Chinese with their cause and what to do: a domain the registry does
# not know, a relay that refuses, a name the node will not issue, the home node gone under a live
# connection (建群, 认领, a name look-up, a send), each invoked as the page invokes it and recorded
# for the page's tests of the views that show them; a blank 认领 or 订阅频道 field and the friend
# form's hint, on the page alone.
tv_case_more_labels(accounts_tests failure_words_12 "^WindowFailureWords[.]")
set(TV_WINDOW_WORDS_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/window_words_replies.json)
add_test(NAME window_words_replies_record
  COMMAND accounts_tests --gtest_filter=WindowFailureWords.TheRejectionsTheWindowShows)
set_tests_properties(window_words_replies_record PROPERTIES LABELS "accounts;failure_words_12"
  FIXTURES_SETUP window_words_replies ENVIRONMENT "TV_WINDOW_WORDS_REPLIES=${TV_WINDOW_WORDS_REPLIES}")
set_property(TEST ui_window_words APPEND PROPERTY FIXTURES_REQUIRED window_words_replies)
set_property(TEST ui_window_words APPEND PROPERTY ENVIRONMENT "TV_WINDOW_WORDS_REPLIES=${TV_WINDOW_WORDS_REPLIES}")
tv_ui_labels("frontend;failure_words_12" window_words.test.js)
