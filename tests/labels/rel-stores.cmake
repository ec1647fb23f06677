# Stores that repeat an id (workspaces, sub-agents, providers) use the first entry, keep the whole
# file beside it and say so; select and remove act on one entry. A loopback log-in tells the browser
# whether it was kept: withdrawn by an edit or a removal during the code exchange, it says not.
tv_case_more_labels(agent_app_tests reliability_13 "^DispatchRepeatedIds[.]")
tv_case_more_labels(agent_app_tests reliability_13 "^DispatchLoginWithdraw[.]TheBrowserIsToldWhetherTheLogInWasKept$")
# The page's lists say which id repeated, from the replies recorded over such files.
tv_ui_labels(reliability_13 workbench_set_aside.test.js)
# The sub-agents', connectors' and hooks' files after a byte-order mark are read as written.
tv_case_more_labels(agent_app_tests reachable_13 "^DispatchBomStores[.]")
