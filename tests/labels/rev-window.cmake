# A card closed from elsewhere (allowed in another window, a form dismissed) while the keyboard is
# on one of its controls gives the keyboard to the composer inside the component. The real
# window's case (an approval allowed by another client of the agent with the keyboard on its 允许)
# is a case of workbench_card_keys_desktop, registered with its label in reach-window.cmake.
tv_ui_labels("reachable_13" workbench_cards.test.js)
