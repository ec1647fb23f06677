# Security, thirteenth round: what an approval card shows is the text that runs, drawn as it is —
# direction, invisible and line-breaking characters as their codes, padding collapsed, a cut said
# with the whole text beside it, a path as it resolves, a patch's files — in the event, the pending
# entry and the page; another device's label loses what would turn or break it.
tv_case_more_labels(base_tests security_review_13 "^TextFilters[.](UnseenCharactersShowAsTheirCodes|PrintableCharactersLoseDirectionControlsAndLineSeparators)$")
tv_case_more_labels(agent_core_tests security_review_13 "^ApprovalTexts[.]")
tv_case_more_labels(agent_app_tests security_review_13 "^DispatchVisibleCard[.]")
tv_ui_labels("security_review_13" workbench_visible_card.test.js)
tv_case_more_labels(pairing_tests security_review_13 "^PairApproval[.]TheOtherDevicesLabelLosesDirectionControlsAndLineSeparators$")
tv_ui_labels("security_review_13" pairing_visible.test.js)
