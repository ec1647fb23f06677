// A library the tests bind on first use: its functions take their arguments in every kind of
// register and on the stack, so that a binder that loses one shows in the answer.
#include <stdarg.h>

double lazy_a_mix(int a, long b, const char* c, int d, int e, int f, double x0, double x1, double x2,
                  double x3, double x4, double x5, double x6, double x7, int g, double y) {
  return a + 10.0 * b + 100.0 * (c[0] - '0') + 1e3 * d + 1e4 * e + 1e5 * f + x0 + 2 * x1 + 3 * x2 +
         4 * x3 + 5 * x4 + 6 * x5 + 7 * x6 + 8 * x7 + 1e6 * g + 1e7 * y;
}

// The count of floating-point registers a variadic call uses travels in a register too.
double lazy_a_sum(int count, ...) {
  va_list args;
  va_start(args, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += va_arg(args, double);
  va_end(args);
  return sum;
}
