// Placeholder until the first crypto unit lands.
