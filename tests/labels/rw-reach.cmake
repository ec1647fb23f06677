# A switch of the global approval policy while a turn waits on a card: the card is decided by its
# answer, the next call by the new policy, through the request dispatcher.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchPolicySwitchWaiting[.]")
# A connector configuration nested deeper than the request reader goes is refused in Chinese.
tv_ui_labels("failure_words_12" connector_deep_config.test.js)
