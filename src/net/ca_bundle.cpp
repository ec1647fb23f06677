#include "net/ca_bundle.hpp"

// The bundle's bytes between two symbols of our own, read from the file named at build time.
asm(".section .rodata\n"
    ".global tv_ca_bundle_begin\n"
    ".global tv_ca_bundle_end\n"
    ".balign 16\n"
    "tv_ca_bundle_begin:\n"
    ".incbin \"" TILVARON_CA_BUNDLE_PATH
    "\"\n"
    "tv_ca_bundle_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char tv_ca_bundle_begin[];
extern "C" const char tv_ca_bundle_end[];

namespace net {

std::string_view builtin_ca_bundle() {
  return std::string_view(tv_ca_bundle_begin,
                          static_cast<std::size_t>(tv_ca_bundle_end - tv_ca_bundle_begin));
}

}  // namespace net
