# The workbench's failure texts tried with a careless user's inputs: every reply head dropped and
# the request decoder's words in Chinese, the hook form's time-outs, a connector tried at an
# address nothing answers, configurations with a byte-order mark or nested too deep, and a team
# whose members stand for a sub-agent or have no name.
tv_ui_labels("frontend;failure_words_12" failure_words_review.test.js)
