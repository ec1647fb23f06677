// Placeholder until the first mesh unit lands.
