# Thirteenth reliability round, nothing the user sent is lost or hidden: a turn whose context is
# compacted first goes on when the sessions folder is full, held and written in order once space
# returns, its user message kept.
tv_case_more_labels(agent_app_tests reliability_13 "^DispatchHeldCompaction[.]")
# A session whose meta.json does not decode (a member missing or of another type, a key twice, cut,
# empty, not UTF-8) is listed without its metadata and its events read; one behind a byte-order
# mark is read as its metadata.
tv_case_more_labels(agent_app_tests reliability_13
  "^DispatchDamagedMeta[.]" "^SessionStoreTest[.]MetaWithoutCreatedAtCountsAsAbsent$")
# memory.json in the array form switches memory in the order of its flags; the memory
# extraction's transcript says each user turn once.
tv_case_more_labels(agent_app_tests reliability_13
  "^DispatchMemoryFiles[.]" "^MemoryStore[.]SwitchesAreReadAfreshAndWrittenWhole$"
  "^ExtractionRun[.]CreatesAndRemovesFactsInCanonicalFormAndRebuildsTheIndex$"
  "^ExtractionTexts[.](TranscriptOfASessionWithAnAnsweredQuestionIsGolden|TranscriptStopsAfterTheEventThatTakesItPast7999Characters|TranscriptSaysEachUserTurnOnce)$")
