// Process entry of the desktop application.
#include <cstdio>

int main() {
  std::printf("TILVARON %s\n", TILVARON_VERSION);
  return 0;
}
