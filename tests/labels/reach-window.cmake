# The keyboard back in the composer after a card is answered with the mouse, in the real window:
# 允许 and 拒绝 of an approval card, 回答 of a question card and 提交 of a form card clicked with the
# real pointer, then keys typed (the fake chat server asks for each card by the words of the
# message; run under scripts/run-desktop-tests.sh).
add_test(NAME workbench_card_keys_desktop
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/workbench_card_keys.py $<TARGET_FILE:tilvaron>
    ${CMAKE_SOURCE_DIR}/scripts/e2e-app-wrapper.sh ${CMAKE_BINARY_DIR}/e2e-artifacts $<TARGET_FILE:tv_fake_chat_server>)
set_tests_properties(workbench_card_keys_desktop PROPERTIES LABELS "shell;reachable_13" TIMEOUT 300)
# The same inside the component in the page's test: an approval card allowed or refused from its
# focused button gives the keyboard to the composer in the shadow root.
tv_ui_labels("reachable_13" workbench_cards.test.js)
# What a click opens or answers lies in sight at 800 × 600: the market's install step of 接口联调专家
# with its token field and the install's answer, the provider form's 测试连接 line and 保存's answer
# clear of the status bar (run under scripts/run-desktop-tests.sh).
add_test(NAME workbench_in_view_desktop
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/workbench_in_view.py $<TARGET_FILE:tilvaron>
    ${CMAKE_SOURCE_DIR}/scripts/e2e-app-wrapper.sh ${CMAKE_BINARY_DIR}/e2e-artifacts)
set_tests_properties(workbench_in_view_desktop PROPERTIES LABELS "shell;reachable_13" TIMEOUT 300)
