# Nothing the user set is silently something else: a copied session's writers, a shadowed expert, a
# hook row's arguments and refusal, the lows beside them.
tv_case_more_labels(agent_app_tests reliability_14
  "^DispatchCopiedSession[.]"
  "^DispatchCopiedSessionNames[.]"
  "^DispatchHookArguments[.]"
  "^DispatchShadowedPersona[.]"
  "^DispatchModelNameSpaces[.]"
  "^DispatchWorkspaceSkillSwitch[.]"
  "^DispatchMarketBuiltinNames[.]"
  "^DispatchMarketSkillRefusal[.]"
  "^DispatchTurnNumbers[.]ATurnCutByAQuitKeepsItsNumberAndItsCallIsNoLongerRunning$"
  "^DispatchTurnNumbers[.]AHandWrittenHugeTurnNumberNeitherWrapsNorLeavesThePagesRange$"
  "^DispatchMarketSkillFolders[.]"
  "^PersonaRef[.]ParsesOnlyTheTwoKindWordsWithAnId$")

# Past the bound of one read of a log, the next turn's number repeats none.
tv_case_more_labels(agent_app_tests newcomer_roads_14
  "^DispatchTurnNumbers[.]ALogReadFromItsTailGivesTheNextTurnANewNumber$")

# The experts view's shadowed rows and the layer each row's buttons send, from recorded replies.
set_property(TEST ui_workbench_manage APPEND PROPERTY LABELS reliability_14)
