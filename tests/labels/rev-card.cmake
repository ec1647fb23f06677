# Review of the approval card's drawing: padding of any kind of blank collapsed into the head, a
# path named where it leads past links on the way, a storm of combining marks and ill-formed
# sequences drawn as their codes, a run of one code counted in the head, a write outside the
# roots said where it lands.
tv_case_more_labels(agent_app_tests security_review_13 "^DispatchCardReview[.]")
tv_case_more_labels(base_tests security_review_13 "^TextFilters[.]UnseenCharactersShowMarkStormsAndIllFormedSequences$")
tv_ui_labels("security_review_13" workbench_visible_review.test.js)
