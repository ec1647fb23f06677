# Review of the trust, install and form-card mends: a plug-in hook's environment named on its
# trust row and install step, and a form value an input would draw otherwise shown beside it.
tv_case_more_labels(agent_app_tests security_review_13 "^DispatchTrustRowsReview[.]")
tv_ui_labels("security_review_13" trust_form_review.test.js)
