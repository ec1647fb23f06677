// Placeholder until the first local store unit lands.
