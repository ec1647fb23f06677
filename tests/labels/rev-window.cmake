# A card closed from elsewhere (allowed in another window, a form dismissed) while the keyboard is
# on one of its controls gives the keyboard to the composer inside the component.
tv_ui_labels("reachable_13" workbench_cards.test.js)
