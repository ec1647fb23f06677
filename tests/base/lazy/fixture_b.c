// A second library bound on first use, for the threads that call it first all at once.
int lazy_b_twice(int value) { return 2 * value; }
