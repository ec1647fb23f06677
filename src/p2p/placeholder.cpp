// Placeholder until the first endpoint unit lands.
