// Reading speed of the strict JSON reader, side by side with nlohmann's parser on the same ~10 MB
// document of chat-like records, and of the record codec reading the same document into records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"

namespace json_bench {

namespace json = base::json;
using base::Json;

// Held as a list inside ChatMessage, so a record nested in a record is read too.
struct Attachment {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
};

// Its members cover the shapes the codec has to handle: signed and unsigned integers, a flag,
// strings, lists, a list of lists, nested records and a free-form JSON value. A new member also
// needs a field in the json_spec below, which is all the codec is told about this type.
struct ChatMessage {
  std::uint64_t id = 0;
  std::string key;
  std::string sender;
  std::string text;
  std::int64_t ts = 0;
  bool unread = false;
  std::vector<std::string> tags;
  std::vector<Attachment> attachments;
  std::vector<std::vector<std::uint32_t>> reactions;
  Json meta;
};

// The argument carries no data: its type picks the overload, and argument-dependent lookup can
// find it because Attachment belongs to this namespace. The spec is built on the first call and
// returned by reference, valid until the program exits.
const json::RecordSpec& json_spec(std::type_identity<Attachment>) {
  static const json::RecordSpec spec =
      json::record<Attachment>("Attachment", {
                                                 json::field("name", &Attachment::name),
                                                 json::field("mime", &Attachment::mime),
                                                 json::field("size", &Attachment::size),
                                             });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<ChatMessage>) {
  static const json::RecordSpec spec = json::record<ChatMessage>(
      "ChatMessage", {
                         json::field("id", &ChatMessage::id),
                         json::field("key", &ChatMessage::key),
                         json::field("sender", &ChatMessage::sender),
                         json::field("text", &ChatMessage::text),
                         json::field("ts", &ChatMessage::ts),
                         json::field("unread", &ChatMessage::unread).defaulted(),
                         json::field("tags", &ChatMessage::tags).defaulted(),
                         json::field("attachments", &ChatMessage::attachments).defaulted(),
                         json::field("reactions", &ChatMessage::reactions).defaulted(),
                         json::field("meta", &ChatMessage::meta).defaulted(),
                     });
  return spec;
}

// A deterministic document of about `target` bytes: a JSON array of chat messages.
std::string make_document(std::size_t target) {
  // The fixed seed gives the same draws on every run. Values are taken with a plain remainder
  // because the standard fixes this engine's output but not that of its distributions.
  std::mt19937_64 rng(42);
  const std::vector<std::string> words = {"你好",  "世界",  "消息", "today", "meeting", "the",
                                          "notes", "好的",  "明天", "见面",  "file",    "sent",
                                          "quick", "brown", "fox",  "再见"};
  const std::vector<std::string> senders = {"alice", "bob", "陈小明", "dana", "eve-42"};
  std::vector<ChatMessage> batch;
  std::string out = "[";
  std::uint64_t id = 1;
  // The size is tested before each message, so the text passes the target by at most one message
  // and the closing bracket; a target of 0 gives "[]".
  while (out.size() < target) {
    ChatMessage m;
    m.id = id++;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 64; ++i) m.key.push_back(kHex[rng() % 16]);
    m.sender = senders[rng() % senders.size()];
    // Between 3 and 27 words.
    const int n = 3 + static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) {
      if (i) m.text.push_back(' ');
      m.text += words[rng() % words.size()];
    }
    // About one text in four gets characters that JSON must escape, so the readers also have to
    // undo escapes.
    if (rng() % 4 == 0) m.text += "\n\"quoted\"\t\\path";
    m.ts = 1700000000000 + static_cast<std::int64_t>(rng() % 100000000);
    m.unread = rng() % 2 == 0;
    // The count, 0 to 3, is drawn once in the initializer; drawing it in the condition would
    // change the limit at every step.
    for (int i = 0, t = static_cast<int>(rng() % 4); i < t; ++i)
      m.tags.push_back(words[rng() % words.size()]);
    for (int i = 0, a = static_cast<int>(rng() % 3); i < a; ++i) {
      // Braced initializers are evaluated left to right, so the name's draw comes before the
      // size's and the document stays the same across compilers.
      m.attachments.push_back(
          {"photo_" + std::to_string(rng() % 1000) + ".png", "image/png", rng() % 5000000});
    }
    for (int i = 0, r = static_cast<int>(rng() % 3); i < r; ++i) {
      m.reactions.push_back(
          {static_cast<std::uint32_t>(rng() % 100), static_cast<std::uint32_t>(rng() % 100)});
    }
    m.meta = Json::object();
    m.meta["score"] = static_cast<double>(rng() % 10000) / 100.0;
    m.meta["lang"] = rng() % 2 ? "zh" : "en";
    m.meta["edited"] = nullptr;
    // id was already advanced above: it is 2 during the first message, which gets no comma, and 3
    // during the second, which does.
    if (id > 2) out.push_back(',');
    out += json::encode(m);
  }
  out.push_back(']');
  return out;
}

// Built once and shared by the three benchmarks. Each fetches it before its timed loop, so
// generating the text is not counted, even when the library calls a benchmark function several
// times to settle the iteration count.
const std::string& document() {
  static const std::string doc = make_document(10 * 1024 * 1024);
  return doc;
}

void BM_StrictReaderToOrderedJson(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // The result lives inside the loop body, so freeing it is part of the measured time, as in the
    // other two benchmarks.
    auto value = base::parse_json_text(doc, base::decode_json_value);
    if (!value) state.SkipWithError(value.error().display().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictReaderToOrderedJson)->Unit(benchmark::kMillisecond);

void BM_NlohmannOrderedJsonParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // which the next line checks for.
    auto value = Json::parse(doc, nullptr, false);
    if (value.is_discarded()) state.SkipWithError("nlohmann rejected the document");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannOrderedJsonParse)->Unit(benchmark::kMillisecond);

void BM_RecordCodec(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto records = json::parse_text<std::vector<ChatMessage>>(doc);
    if (!records) state.SkipWithError(records.error().display().c_str());
    benchmark::DoNotOptimize(records);
  }
  // All three count the input's bytes rather than what they build, so their throughput figures can
  // be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RecordCodec)->Unit(benchmark::kMillisecond);

}  // namespace json_bench

// Defines main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
