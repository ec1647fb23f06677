# A sub-agent's tool approval reaches the user in the session that started it: the parent's
# pending list holds it, marked with the sub-agent, and its answer under the sub-task's session
# lets the command run and the turn end, through the request dispatcher; the page draws the card
# live and after a reload, names the sub-agent and answers under the sub-task's session.
tv_case_more_labels(agent_app_tests reachable_13 "^DispatchSubagentApproval[.]")
tv_ui_labels("reachable_13;workbench_page" workbench_subagent_card.test.js)
