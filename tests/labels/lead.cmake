# A custom command's body opened in the editor and saved unchanged writes the same file.
tv_case_more_labels(agent_app_tests failure_words_12 "^DispatchCommandEdit[.]")
# 启用全部 of a workspace's skills answers how many it switched on.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchSkillsCount[.]")
# web_search of a results page whose host does not resolve says 请求失败 once.
tv_case_more_labels(agent_web_tests reachable_12 "^WebToolsTest[.]SearchOfAnUnresolvedHostSaysItsFailureOnce$")
# One expert bundle imported twice through the page, answered as the application answers: the
# overwrite question, then the overwrite.
tv_ui_labels("reachable_12;failure_words_12" workbench_manage.test.js)
# A connector tool listed with an input schema that is no object is offered with an object schema.
tv_case_more_labels(agent_mcp_tests reachable_12 "^McpToolAdapter[.]ASchemaThatIsNoObjectIsOfferedAsTheEmptyObjectSchema$")
# The folder picker passes the dialog's own failure on; a picker task that failed itself keeps its prefix.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchWorkspace[.]FolderPickerChosenCancelledAndFailing$")
# The workbench's theme outlives a reload of its page; a provider made from a preset and a provider
# removed, through the page with the application's recorded answers.
tv_ui_labels("failure_words_12;reachable_12" workbench_settings.test.js)
# A new session is asked for its context once its first turn has ended.
tv_ui_labels(failure_words_12 workbench_newcomer.test.js)
# The composer's picture, video and file tools open choosers titled in Chinese (a window run under
# WebDriver never opens a page's file chooser: the automation session answers it).
tv_case_more_labels(shell_tests newcomer_roads_12 "^PageFileChooser[.]")
# git's refused read of a plain file outside the workspace says what was refused.
tv_case_more_labels(agent_app_tests newcomer_roads_12 "^DispatchGitConfinement[.]APathGitTurnsDownItselfIsNotCalledRefused$")
# A second SECOND=1 start while the second user's run goes on brings its window forward and says so.
set_property(TEST local_run_roads_desktop APPEND PROPERTY LABELS newcomer_roads_12)
# A connector's call card offers to allow the connector for good.
tv_ui_labels(reachable_12 workbench_cards.test.js)
