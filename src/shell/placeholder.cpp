// Placeholder until the first shell unit lands.
