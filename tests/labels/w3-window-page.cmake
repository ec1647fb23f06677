# The user button's tooltip drawn by the page: at 800 × 600 pixels the pointer on the avatar shows
# it beside the button, the button has no title, and the open menu's rows lie clear of it (run
# under scripts/run-desktop-tests.sh); the page's cases of its delay, words and hiding.
add_test(NAME user_menu_tooltip_desktop
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/user_menu_tooltip.py $<TARGET_FILE:tilvaron>
    $<TARGET_FILE:tv_fake_node> ${CMAKE_SOURCE_DIR}/scripts/e2e-app-wrapper.sh
    ${CMAKE_BINARY_DIR}/e2e-artifacts)
set_tests_properties(user_menu_tooltip_desktop PROPERTIES LABELS "shell;newcomer_roads_12" TIMEOUT 300)
tv_ui_labels("frontend;newcomer_roads_12" usermenu.test.js)
# The log-in card's domain typed under 其他域名…: the registry's classification of each kind of
# typed domain and a log-in with one, invoked as the page invokes them against the fake registry
# and home node and recorded for the page's test of the view.
tv_case_more_labels(accounts_tests reachable_12 "^WindowDomainWords[.]")
set(TV_DOMAIN_WORDS_REPLIES ${CMAKE_CURRENT_BINARY_DIR}/domain_words_replies.json)
add_test(NAME domain_words_replies_record
  COMMAND accounts_tests --gtest_filter=WindowDomainWords.TheClassificationsTheAccountViewShows)
set_tests_properties(domain_words_replies_record PROPERTIES LABELS "accounts;reachable_12"
  FIXTURES_SETUP domain_words_replies ENVIRONMENT "TV_DOMAIN_WORDS_REPLIES=${TV_DOMAIN_WORDS_REPLIES}")
set_property(TEST ui_account_domain APPEND PROPERTY FIXTURES_REQUIRED domain_words_replies)
set_property(TEST ui_account_domain APPEND PROPERTY ENVIRONMENT "TV_DOMAIN_WORDS_REPLIES=${TV_DOMAIN_WORDS_REPLIES}")
tv_ui_labels("frontend;reachable_12" account_domain.test.js)
# The same in the real window, the registry a closed port: the failed catalogue still offers
# 其他域名…, and a typed domain is asked of the registry and its failure said (run under
# scripts/run-desktop-tests.sh).
add_test(NAME typed_domain_desktop
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/typed_domain.py $<TARGET_FILE:tilvaron>
    $<TARGET_FILE:tv_fake_node> ${CMAKE_SOURCE_DIR}/scripts/e2e-app-wrapper.sh
    ${CMAKE_BINARY_DIR}/e2e-artifacts)
set_tests_properties(typed_domain_desktop PROPERTIES LABELS "shell;reachable_12" TIMEOUT 300)
