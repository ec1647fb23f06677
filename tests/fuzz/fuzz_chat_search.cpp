// The chat search against a naive search over the same messages held in memory. The input is one
// byte of page size, the query up to the first line feed, and a JSON array of messages that is
// appended to an emptied conversation; the store must answer exactly the naive answer.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/local_store/chat_store.hpp"
#include "app/local_store/connection_cache.hpp"
#include "app/local_store/sqlite_db.hpp"
#include "app/local_store/store_keys.hpp"
#include "base/json_reader.hpp"
#include "fuzz_check.hpp"

namespace {

const std::string kUser(64, 'a');
const std::string kConv(64, 'b');

const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    const char* shm = "/dev/shm";
    std::string pattern = (std::filesystem::is_directory(shm) ? std::string(shm) : std::string("/tmp")) +
                          "/tv-fuzz-chat-XXXXXX";
    fuzz::require(::mkdtemp(pattern.data()) != nullptr, "a scratch directory");
    std::atexit([] { std::filesystem::remove_all(data_dir()); });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

bool contains_folded(std::string_view hay, std::string_view needle) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string folded(hay);
  std::transform(folded.begin(), folded.end(), folded.begin(), fold);
  return folded.find(needle) != std::string::npos;
}

// The text of a message: string values under "body", "text", "name", "address" and "note" at any
// depth (arrays keep what holds them), or the message itself when it is a string.
bool text_holds(const base::Json& value, bool searchable, std::string_view needle) {
  static const std::set<std::string> kTextMembers = {"body", "text", "name", "address", "note"};
  if (value.is_string()) return searchable && contains_folded(value.get_ref<const std::string&>(), needle);
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(),
                       [&](const base::Json& v) { return text_holds(v, searchable, needle); });
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (text_holds(it.value(), kTextMembers.contains(it.key()), needle)) return true;
    }
  }
  return false;
}

// The key under which the store keeps a message of a batch at `index`.
std::string message_key(const base::Json& msg, std::size_t index) {
  if (msg.is_object()) {
    auto id = msg.find("id");
    if (id != msg.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) return *id;
  }
  std::uint64_t ts = 0;
  if (msg.is_object()) {
    auto t = msg.find("ts");
    if (t != msg.end() && t->is_number_unsigned()) ts = t->get<std::uint64_t>();
  }
  return "m" + std::to_string(ts) + "-" + std::to_string(index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t limit = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t line = rest.find('\n');
  if (line == std::string_view::npos) return 0;
  const std::string_view query = rest.substr(0, line);
  const std::string_view messages = rest.substr(line + 1);

  auto parsed = base::parse_json_text(messages, &base::decode_json_value);
  if (!parsed || !parsed->is_array() || parsed->size() > 64) return 0;

  {
    auto lease = app::local_store::lease_chats_db(data_dir(), kUser);
    fuzz::require(lease.has_value(), "the chat database opens");
    fuzz::require((**lease).exec("DELETE FROM msg").has_value(), "the conversation empties");
  }
  auto added = app::local_store::chat_append_many(data_dir(), kUser, kConv, messages);
  fuzz::require(added.has_value(), "messages are stored");

  // The naive store: the first message of each key, in order.
  std::vector<base::Json> stored;
  std::set<std::string> keys;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    if (keys.insert(message_key((*parsed)[i], i)).second) stored.push_back((*parsed)[i]);
  }
  fuzz::require(*added == stored.size(), "the store keeps one message per key");

  const std::string needle = app::local_store::ascii_lower(app::local_store::trim_unicode_space(query));
  std::vector<base::Json> expected;
  for (const base::Json& msg : stored) {
    if (needle.empty() || text_holds(msg, true, needle)) expected.push_back(msg);
  }
  const std::size_t page = std::clamp<std::uint32_t>(limit, 1, app::local_store::kMaxSearchMessages);
  if (expected.size() > page)
    expected.erase(expected.begin(), expected.end() - static_cast<std::ptrdiff_t>(page));

  auto answer = app::local_store::chat_search(data_dir(), kUser, kConv, query, limit);
  fuzz::require(answer.has_value(), "the search answers");
  auto found = base::parse_json_text(*answer, &base::decode_json_value);
  fuzz::require(found.has_value() && found->is_array(), "the answer is a JSON array");
  fuzz::require(found->size() == expected.size(), "as many messages found as the naive search finds");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    fuzz::require((*found)[i] == expected[i], "the same messages, in the same order");
  }
  return 0;
}
