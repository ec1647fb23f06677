# The user menu tried as a careless user would in the real window: every submenu at 800 × 560,
# 800 × 600 and 1280 × 800, a fast sweep, the pointer leaving the window, a click elsewhere, Tab,
# a 500-character hint with markup, forty openings, names with every direction mark (run under
# scripts/run-desktop-tests.sh).
add_test(NAME user_menu_hints_desktop
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/user_menu_hints.py $<TARGET_FILE:tilvaron>
    $<TARGET_FILE:tv_fake_node> ${CMAKE_SOURCE_DIR}/scripts/e2e-app-wrapper.sh
    ${CMAKE_BINARY_DIR}/e2e-artifacts)
set_tests_properties(user_menu_hints_desktop PROPERTIES LABELS "shell;newcomer_roads_12" TIMEOUT 300)
