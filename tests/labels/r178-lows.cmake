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
