# A team written since the start offers its members in its session's slash menu before its first turn.
tv_case_more_labels(agent_app_tests newcomer_roads_14
  "^WiringTurnInput[.]ATeamWrittenSinceTheStartOffersItsMembersBeforeItsFirstTurn$")
# A form card's text field given a boolean goes back as its box shows it, and an empty date reads empty.
tv_ui_labels("newcomer_roads_14" workbench_form_values.test.js)
# git's and fs_write's approval cards read as the call runs: the command line, the file and its size.
tv_case_more_labels(agent_core_tests newcomer_roads_14 "^ApprovalTexts[.]GitAndFileWritesReadAsTheyRun$")
tv_case_more_labels(agent_app_tests newcomer_roads_14
  "^DispatchToolPrechecks[.]TheCardShowsTheArgumentsAsTheCallWillUseThem$"
  "^DispatchVisibleCard[.]TheCardDrawsTheCallAsItRunsAndTheApprovedCallRunsIt$")
# A model conversation's own message is ticked received once the model's answer begins.
tv_ui_labels("newcomer_roads_14" im_send.test.js)
# A vendor's key-page line stands beside its own address only.
tv_ui_labels("newcomer_roads_14" llm_models.test.js)
# A picked picture of another kind says on its chip that it goes out as a JPEG.
tv_ui_labels("newcomer_roads_14" composer.test.js)
# 安全设置 → 复制 with nothing exported says what to do first.
tv_ui_labels("newcomer_roads_14" security.test.js)
# The set-aside line names a repeated workspace by its name.
tv_ui_labels("newcomer_roads_14" workbench_set_aside.test.js)
# The slash menu heads each group and the wheel scrolls it.
tv_ui_labels("newcomer_roads_14" workbench_slash_menu.test.js)
# The keys are back in the workbench's message box once the attachment dialog closes.
tv_ui_labels("newcomer_roads_14" workbench_cards.test.js)
# The window's own buttons stand above every dialog, notice and toast of the page.
tv_ui_labels("newcomer_roads_14" window_controls.test.js)
