# A switch of the global approval policy while a turn waits on a card: the card is decided by its
# answer, the next call by the new policy, through the request dispatcher.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchPolicySwitchWaiting[.]")
