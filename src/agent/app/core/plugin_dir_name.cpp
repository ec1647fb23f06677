#include "agent/app/core/plugin_dir_name.hpp"

namespace agent::app {

std::string plugin_dir_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "-" per character, however many bytes it takes in UTF-8.
    out += '-';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

}  // namespace agent::app
