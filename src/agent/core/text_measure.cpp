#include "agent/core/text_measure.hpp"

#include "base/json_writer.hpp"

namespace agent {

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string output_text(const Json& output) {
  if (output.is_string()) return output.get_ref<const std::string&>();
  return base::write_json_value(output);
}

}  // namespace agent
