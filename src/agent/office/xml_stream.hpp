// Streaming XML reading for the spreadsheet readers (expat). Documents with a DTD are refused, so
// no entity is declared or expanded beyond the five predefined ones, and nothing external is read.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace agent::office {

// Attributes of a start tag as name/value pairs, names without their namespace prefix.
class XmlAttributes {
 public:
  explicit XmlAttributes(const char** raw) : raw_(raw) {}
  // The value of the attribute with this local name, or nullptr.
  const char* get(std::string_view local_name) const;

 private:
  const char** raw_;
};

struct XmlHandlers {
  // Element names are given without their namespace prefix ("x:c" and "c" both read "c").
  std::function<void(std::string_view name, const XmlAttributes& attributes)> on_start;
  std::function<void(std::string_view name)> on_end;
  std::function<void(std::string_view text)> on_text;
};

// Parses the whole document; the message of a failure describes the fault and its line.
base::Status parse_xml(std::string_view document, const XmlHandlers& handlers);

// A name without its namespace prefix.
std::string_view xml_local_name(std::string_view name);

}  // namespace agent::office
