# What the user pastes into the connector and hook editors is shown as it runs before 测试 or 保存
# starts or keeps anything; the connector rows and the hook editor's rows are drawn by the rule.
tv_ui_labels("security_review_14" editor_check.test.js)
# The hook trust prompt quotes a program's arguments as the trust rows do.
tv_ui_labels("drawn_14" hook_prompt_args.test.js)
