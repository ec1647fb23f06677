# The user button's tooltip drawn by the page: at 800 × 600 pixels the pointer on the avatar shows
# it beside the button, the button has no title, and the open menu's rows lie clear of it (run
# under scripts/run-desktop-tests.sh); the page's cases of its delay, words and hiding.
add_test(NAME user_menu_tooltip_desktop
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/user_menu_tooltip.py $<TARGET_FILE:tilvaron>
    $<TARGET_FILE:tv_fake_node> ${CMAKE_SOURCE_DIR}/scripts/e2e-app-wrapper.sh
    ${CMAKE_BINARY_DIR}/e2e-artifacts)
set_tests_properties(user_menu_tooltip_desktop PROPERTIES LABELS "shell;newcomer_roads_12" TIMEOUT 300)
tv_ui_labels("frontend;newcomer_roads_12" usermenu.test.js)
