// The record codec when memory runs out at any one allocation of a read: for each n in turn the
// n-th allocation fails (and every one made while that failure unwinds); each read gives what it
// gives without the failure, or lets std::bad_alloc through to its caller, and never ends the
// process. The shapes are those that buffer members while they read: a flattened internally tagged
// enumeration (also beside members no field claims, under long keys), generic values (also with
// keys repeated in buffered content), maps that meet a key again, untagged values whose first
// shape fails part way, and lists of generic values.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_enum.hpp"
#include "support/allocation_sweep.hpp"
#include "support/failing_allocation.hpp"
#include "support/temp_dir.hpp"

namespace json_nth_allocation_test {

namespace json = base::json;
using base::Json;

struct Stdio {
  std::string command;
  std::vector<std::string> args;
  Json env;
};
struct Http {
  std::string url;
  Json headers;
};
struct Transport : std::variant<Stdio, Http> {
  using variant::variant;
};
struct Entry {
  Transport transport;
  std::string name;
  std::optional<Json> extra;
  std::map<std::string, Json> table;
};

const json::TaggedEnumSpec& json_spec(std::type_identity<Transport>) {
  static const json::TaggedEnumSpec spec = json::tagged_enum<Transport>(
      "Transport", "type",
      json::struct_variant<Stdio>("stdio", "Stdio",
                                  {json::field("command", &Stdio::command), json::field("args", &Stdio::args),
                                   json::field("env", &Stdio::env)}),
      json::struct_variant<Http>("http", "Http",
                                 {json::field("url", &Http::url), json::field("headers", &Http::headers)}));
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<Entry>) {
  static const json::RecordSpec spec = json::record<Entry>(
      "Entry", {json::flatten(&Entry::transport), json::field("name", &Entry::name),
                json::field("extra", &Entry::extra), json::field("table", &Entry::table).defaulted()});
  return spec;
}

// Untagged: a record holding a generic value, a list of generic values, a string.
struct Labelled {
  std::string label;
  Json data;
};
struct Shape : std::variant<Labelled, std::vector<Json>, std::string> {
  using variant::variant;
};

const json::RecordSpec& json_spec(std::type_identity<Labelled>) {
  static const json::RecordSpec spec = json::record<Labelled>(
      "Labelled", {json::field("data", &Labelled::data), json::field("label", &Labelled::label)});
  return spec;
}
const json::UntaggedEnumSpec& json_spec(std::type_identity<Shape>) {
  static const json::UntaggedEnumSpec spec = json::untagged_enum<Shape>("Shape");
  return spec;
}

// An object of `members` members, each holding long strings and nested containers.
std::string large_object(int members, const char* repeated_key = nullptr) {
  std::string text = "{";
  for (int m = 0; m < members; ++m) {
    if (m > 0) text += ",";
    text += "\"k" + std::to_string(m) + "\":{\"list\":[\"" + std::string(30, 'a') + "\",\"" +
            std::string(30, 'b') + "\"],\"deep\":{\"x\":[1,[2,3]],\"y\":\"" + std::string(20, 'c') + "\"}}";
  }
  if (repeated_key) text += std::string(members > 0 ? "," : "") + "\"" + repeated_key + "\":[\"again\"]";
  return text + "}";
}

// `unclaimed`: members no field claims, under keys too long to be kept in place (copying one
// allocates), holding containers.
std::string entry_text(bool unclaimed = false) {
  const std::string others = unclaimed ? R"("a_member_that_no_field_claims":)" + large_object(2) +
                                             R"(,"another_member_no_field_claims":[[1,2],{"k":"v"}],)"
                                       : "";
  return "{" + others + R"("name":"entry","type":"stdio","command":")" + std::string(40, 'c') +
         R"(","args":[")" + std::string(30, 'a') + R"(",")" + std::string(30, 'b') + R"("],"env":)" +
         large_object(5, "k1") + R"(,"extra":)" + large_object(3) + R"(,"table":{"t":)" + large_object(2) +
         R"(,"t":)" + large_object(2) + "}}";
}

// What a read gave: its value written out, or its error. The value is given back before it goes,
// as its reader's caller would.
template <class T>
std::string result_text(base::JsonResult<T> result) {
  if (!result) return "error " + result.error().message;
  json::ReleaseValueOnExit release(json::value_ops<T>(), &*result);
  return "value " + json::encode(*result);
}

struct Case {
  const char* name;
  // Reads the case from its text, or from it read before as a value or as buffered content.
  std::string (*read)(const std::string& text, const Json& value, const Json& content);
  std::string text;
};

TEST(JsonNthAllocation, EachAllocationOfAReadFailingGivesTheSameOrReachesTheCaller) {
  const Case cases[] = {
      {"a record with a flattened tagged enumeration, from text",
       [](const std::string& text, const Json&, const Json&) {
         return result_text(json::parse_text<Entry>(text));
       },
       entry_text()},
      {"the same from a parsed value",
       [](const std::string&, const Json& value, const Json&) {
         return result_text(json::decode_value<Entry>(value));
       },
       entry_text()},
      {"the same from buffered content, keys repeated",
       [](const std::string&, const Json&, const Json& content) {
         return result_text(json::decode_content<Entry>(content));
       },
       entry_text()},
      {"a record with a flattened tagged enumeration and members no field claims, from text",
       [](const std::string& text, const Json&, const Json&) {
         return result_text(json::parse_text<Entry>(text));
       },
       entry_text(true)},
      {"the same from a parsed value",
       [](const std::string&, const Json& value, const Json&) {
         return result_text(json::decode_value<Entry>(value));
       },
       entry_text(true)},
      {"the same from buffered content",
       [](const std::string&, const Json&, const Json& content) {
         return result_text(json::decode_content<Entry>(content));
       },
       entry_text(true)},
      {"an untagged value whose first shape fails once its generic value is read",
       [](const std::string& text, const Json&, const Json&) {
         return result_text(json::parse_text<Shape>(text));
       },
       R"({"data":)" + large_object(4) + "}"},
      {"an untagged list of generic values",
       [](const std::string& text, const Json&, const Json&) {
         return result_text(json::parse_text<Shape>(text));
       },
       "[" + large_object(3) + "," + large_object(2) + "]"},
      {"a list of generic values that ends in a fault",
       [](const std::string& text, const Json&, const Json&) {
         base::JsonReader reader(text);
         return result_text(base::decode_json_value_list(reader));
       },
       "[" + large_object(3) + "," + large_object(2) + ",{\"open\":[1,2"},
  };
  test_support::TempDir dir;
  const auto report = dir.path() / "outcomes.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json value, content;
    base::JsonReader(c.text).read_value(value);
    base::JsonReader(c.text).read_content(content);
    auto read = [&] { return c.read(c.text, value, content); };
    test_support::AllocationSweep sweep = test_support::sweep_same_or_bad_alloc(report, read);
    EXPECT_TRUE(sweep.failures.empty()) << test_support::failures_text(sweep);
    EXPECT_EQ(sweep.reached, sweep.allocations + 1);
    EXPECT_GT(sweep.outcomes["bad_alloc"], 0);
  }
}

}  // namespace json_nth_allocation_test
