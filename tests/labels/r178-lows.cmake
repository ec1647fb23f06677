# A connector prompt typed without arguments is asked with an empty arguments object.
tv_case_more_labels(agent_app_tests reachable_13
  "^WiringTurnInput[.]AConnectorPromptTypedBareIsAskedWithAnEmptyArgumentsObject$")
# Opening a workspace's folder answers the folder handed to the file manager.
tv_case_more_labels(agent_host_tests reachable_13
  "^AgentBridgeFolderOpener[.]AFailedOpenerIsAFailureInChineseAndASuccessOpens$")
# The attachment dialog's filter offers a file whose extension is written in capitals.
tv_case_more_labels(file_dialog_desktop_tests reachable_13 "^FileDialogDesktop[.]SeveralChosenFilesAreAllAnswered$")
# The import forms' words for a package that is no JSON, and a refused name named as its field.
tv_ui_labels("reachable_13" workbench_form_words.test.js)
# The slash menu's four groups, a team session's members among the sub-agents.
tv_ui_labels("reachable_13" workbench_slash_menu.test.js)
# run-local for another state folder while the application runs on the desktop says so and starts
# nothing. No window, no fakes.
add_test(NAME local_run_other_folder
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/local_run_other_folder.py
    ${CMAKE_SOURCE_DIR}/scripts/run-local.sh)
set_tests_properties(local_run_other_folder PROPERTIES LABELS "reachable_13" TIMEOUT 120)
# A command that needs no model turn carries its reply on the stream, and the page keeps it.
tv_case_more_labels(agent_host_tests reachable_13
  "^AgentBridgeServerTest[.]ACommandThatNeedsNoTurnCarriesItsReplyOnTheStream$")
# The log-in view's words for a vault that a lock closed during the unlock prompt.
tv_ui_labels("reachable_13" vault_opening.test.js)
# The real window's words for a vault a lock closed during the unlock prompt.
set_property(TEST keyring_standin_locked_desktop APPEND PROPERTY LABELS reachable_13)
