# The approval-policy choice of the chat shows the global policy in force (read back by
# get_policy at load, after a switch and when another session is shown), through the request
# dispatcher and on the page from the recorded replies.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchPolicyRead[.]")
tv_ui_labels("reachable_12" workbench_policy_shown.test.js)
# Every command name the pages send is one the back end knows, and every command of the workbench's
# request decoder and of the window's IPC table is reached by a page unless the test lists why not.
# The names are asked of the built decoder and table, before the page test reads them.
add_executable(tv_command_names ${CMAKE_CURRENT_SOURCE_DIR}/support/command_names_main.cpp)
target_link_libraries(tv_command_names PRIVATE agent_app app_ipc nlohmann_json::nlohmann_json)
tv_apply_common(tv_command_names)
set(TV_COMMAND_NAMES ${CMAKE_CURRENT_BINARY_DIR}/command_names.json)
add_test(NAME command_names_record COMMAND tv_command_names ${TV_COMMAND_NAMES})
set_tests_properties(command_names_record PROPERTIES LABELS "frontend;reachable_12" FIXTURES_SETUP command_names)
set_property(TEST ui_page_reach APPEND PROPERTY FIXTURES_REQUIRED command_names)
set_property(TEST ui_page_reach APPEND PROPERTY ENVIRONMENT "TV_COMMAND_NAMES=${TV_COMMAND_NAMES}")
tv_ui_labels("reachable_12" page_reach.test.js)
