// Placeholder until the first vault unit lands.
