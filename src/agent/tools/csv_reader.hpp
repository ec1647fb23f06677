// A reader of delimited text held in memory: one delimiter byte, '"' quotes with "" for a quote
// inside them, records ending at CR, LF or CRLF, empty lines skipped, a leading UTF-8 byte-order
// mark skipped, fields untrimmed, records of any length.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

class CsvReader {
 public:
  CsvReader(std::string_view text, char delimiter);

  // The next record's fields, or nothing at the end of the text.
  std::optional<std::vector<std::string>> next_record();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  char delimiter_;
};

}  // namespace agent
