// Placeholder until the first mesh client unit lands.
