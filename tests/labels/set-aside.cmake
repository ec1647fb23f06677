# A stored list whose file did not parse (providers, sub-agents, workspaces, connectors) says in its
# reply which file was set aside and under what name.
tv_case_more_labels(agent_app_tests failure_words_12 "^DispatchSetAside[.]")
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchSetAside[.]")
# The page's lists say so at their head, from the replies recorded over damaged files.
tv_ui_labels("failure_words_12;reachable_12" workbench_set_aside.test.js)
# A connector's configuration that repeats a member is refused by add, update and test.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchConnectorRepeats[.]")
# browser_read of a page that opens dialogs while it loads dismisses them and reads the page.
tv_case_more_labels(agent_browser_tests reachable_12 "^BrowserToolsTest[.]ReadDismissesThePagesDialogsAndReadsThePage$")
