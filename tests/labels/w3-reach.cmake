# The approval-policy choice of the chat shows the global policy in force (read back by
# get_policy at load, after a switch and when another session is shown), through the request
# dispatcher and on the page from the recorded replies.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchPolicyRead[.]")
tv_ui_labels("reachable_12" workbench_policy_shown.test.js)
