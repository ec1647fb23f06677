# A repository's command beside the user's sub-agent of the same name: the slash menu marks the
# sub-agent's row as shadowed and offers its kind-qualified name, which reaches the sub-agent through
# the application as the host builds it; a qualified name that reaches nothing is refused in words.
tv_case_more_labels(agent_app_tests drawn_14 "^WiringTurnInput[.]APickOfAShadowedSubagentRunsTheSubagent$")
# The slash and @ menus, the question card, the install and import steps' titles and a list's note
# of a repeated id draw words from outside by the rule, from the application's recorded replies; a
# shadowed slash row is marked and inserts the name that reaches it. The window's pairing and update
# dialogs draw the other party's label, version and notes by the rule.
tv_ui_labels("drawn_14" workbench_drawn_surfaces.test.js window_drawn_dialogs.test.js)
# The menu's marks, kind by kind: which earlier kind takes a row's bare name and the name written
# with the row's own kind.
tv_case_more_labels(agent_app_tests drawn_14 "^SlashMenu[.]RowsAnEarlierKindShadowsSayWhichAndTheirQualifiedName$")
# A sub-agent whose name an installed expert's own skill takes in a session under no expert is
# marked as shadowed and reached under its kind.
tv_case_more_labels(agent_app_tests drawn_14 "^WiringTurnInput[.]ASubagentShadowedByAnExpertsOwnSkillIsOfferedUnderItsKind$")
