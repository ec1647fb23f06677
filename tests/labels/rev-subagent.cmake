# Sub-agents' waits beyond one that asks once, through the request dispatcher: three at once, a
# session stopped or deleted while they wait, what "allow all" on a sub-agent's call reaches, a
# background sub-agent's call; the page: three cards at once live and after a reload, the
# sub-task's words drawn as written, "allow all" named for the sub-task, cards whose waits ended
# with the session's turn marked, an odd chain of parents, a session switched while a card comes.
tv_case_more_labels(agent_app_tests reachable_13 "^DispatchSubagentWaits[.]")
tv_ui_labels("reachable_13;workbench_page" workbench_subagent_waits.test.js)
