# Drawn, fourteenth round: a text the user decides on runs left to right character after character
# (right-to-left letters turn neither it nor the neutrals between them) on the card, 显示全部, the
# tool row, the hook trust prompt, the trust rows and 全部信任, the sub-agent card and the form card;
# the rule's codes and notices are marked so a typed imitation reads as typed, a word mixing
# scripts is flagged, a run of what shows nothing folds into one counted run, and the head is made
# from the text's first characters.
tv_case_more_labels(base_tests drawn_14 "^ShownText[.]")
tv_case_more_labels(agent_core_tests drawn_14 "^ApprovalMarks[.]")
tv_ui_labels("drawn_14" workbench_bidi_card.test.js)
# The 1 MB card's page benchmark, run here at a small size (the back end's is built by bench_programs_build).
set_property(TEST page_bench_approval_card_bench APPEND PROPERTY LABELS drawn_14)
# The same texts laid out by headless Chromium from the page's own files, every character's place
# read back: each stands right of the one before it.
add_test(NAME visible_order_chromium
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/visible_order.py ${TV_PAGE_REPLIES}
    ${CMAKE_BINARY_DIR}/e2e-artifacts)
set_tests_properties(visible_order_chromium PROPERTIES LABELS "frontend;drawn_14" FIXTURES_REQUIRED page_replies
  RESOURCE_LOCK chromium SKIP_RETURN_CODE 77 TIMEOUT 180)
# Review: forged or stale marks, and a folded run that holds a blank.
tv_ui_labels("drawn_14" workbench_bidi_review.test.js)
