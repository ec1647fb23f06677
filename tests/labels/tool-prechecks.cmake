# Newcomer roads, twelfth round: a call whose arguments the tool would not run (shell, the file
# tools, the patch tool, git, the test runner, code_run, the office writers, the browser tools) is
# answered before any card with the tool's own text; one the tool can run is still put to the user.
tv_case_more_labels(agent_app_tests newcomer_roads_12 "^DispatchToolPrechecks[.]")
