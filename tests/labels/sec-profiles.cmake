# Fourteenth security round, the profiles the model saves and the packages imported from a file:
# save_expert and save_team are carded as save_skill is, the card showing the id, the prompt and
# what an update replaces; an expert package's import step shows what each connector it brings
# from the market runs and the apply is held to that step's digest; an imported plug-in that asks
# for a log-in finishes its install, or says on the page's bus why not.
tv_case_more_labels(agent_app_tests security_review_14
  "^DispatchProfileCards[.]" "^DispatchPackageImportBinding[.]" "^DispatchPackageImportLogIn[.]")
# The page's side: the import step draws each dependency's run from the recorded preview and sends
# its digest.
set_property(TEST ui_trust_rows APPEND PROPERTY LABELS security_review_14)
# What a saved expert or team replaces is said in the card's head, past a long prompt, and an edit of
# the stored one anywhere in it while the card waits is not overwritten.
tv_case_more_labels(agent_app_tests security_review_14 "^DispatchProfileCardsMore[.]")
