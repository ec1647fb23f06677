# Where the workbench page leaves the keyboard and the log's view: a card answered from the
# keyboard gives it to the composer, and a session at its end stays there across a resize.
tv_ui_labels("workbench_page;newcomer_roads_12" workbench_looks.test.js)
