// Table-driven checks of record readers and writers: each case is an input and either the record's
// compact written form or "!" and a text that the reader's error must contain.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/json_record.hpp"

namespace agent::app::record_cases {

struct Case {
  std::string input;
  std::string expected;
};

// What a reader made of an input: the written record, or "!" and the error's display text.
using Reader = std::function<std::string(const std::string& input)>;

template <class T>
std::string written_or_error(const base::JsonResult<T>& result) {
  if (!result) return "!" + result.error().display();
  return base::json::encode(*result);
}

// A reader of the complete bytes of a file.
template <class T>
Reader bytes_reader(base::JsonResult<T> (*decode)(base::ByteView)) {
  return [decode](const std::string& input) { return written_or_error(decode(base::as_bytes(input))); };
}

// A reader of text.
template <class T>
Reader text_reader(base::JsonResult<T> (*decode)(std::string_view)) {
  return [decode](const std::string& input) { return written_or_error(decode(input)); };
}

// A reader of a parsed value (the input is parsed first).
template <class T>
Reader value_reader(base::JsonResult<T> (*decode)(const base::Json&)) {
  return [decode](const std::string& input) { return written_or_error(decode(base::Json::parse(input))); };
}

inline void check(const Reader& read, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = read(c.input);
    if (c.expected.starts_with("!")) {
      EXPECT_TRUE(got.starts_with("!") && got.find(c.expected.substr(1)) != std::string::npos)
          << "input: " << c.input << "\n  got: " << got << "\n  want error: " << c.expected.substr(1);
    } else {
      EXPECT_EQ(got, c.expected) << "input: " << c.input;
    }
  }
}

}  // namespace agent::app::record_cases
