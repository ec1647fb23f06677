// The reading and marking commands of the chat store.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/local_store/chat_store.hpp"
#include "app/local_store/connection_cache.hpp"
#include "app/local_store/sqlite_db.hpp"
#include "app/local_store/store_keys.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace app::local_store {

namespace chat_pages_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::local_store"};

// Longest query for which the LIKE pre-filter is used (SQLite refuses very long patterns).
constexpr std::size_t kMaxPrefilterBytes = 1000;

std::int64_t page_size(std::uint32_t limit, std::uint32_t ceiling) {
  return std::clamp<std::int64_t>(limit, 1, ceiling);
}

// Runs `body(db, conversation key)` on a leased connection of the user's database, after the
// user key, the opening and the conversation key have been checked in that order.
template <class Body>
auto with_conv(const std::filesystem::path& data_dir, std::string_view user, std::string_view conv,
               Body&& body) -> decltype(body(std::declval<Database&>(), std::declval<const std::string&>())) {
  return with_lease(lease_chats_db(data_dir, user),
                    [&](Database& db) -> decltype(body(db, std::declval<const std::string&>())) {
                      auto key = normalize_conv_key(conv);
                      if (!key) return base::fail(kBadConv, base::ErrorKind::InvalidInput);
                      return body(db, *key);
                    });
}

// Steps through the rows, parsing column 0 of each; bodies that do not parse are left out.
base::Result<base::Json> read_bodies(Statement& stmt, bool reverse) {
  base::Json list = base::Json::array();
  int unreadable = 0;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto value = base::parse_json_text(stmt.column_text(0), &base::decode_json_value);
    if (value)
      list.push_back(std::move(*value));
    else
      ++unreadable;
  }
  if (unreadable > 0) kLog.warn("stored messages that do not parse were left out", {{"count", unreadable}});
  if (reverse) std::reverse(list.begin(), list.end());
  return list;
}

base::Result<std::string> answer_bodies(Statement& stmt, bool reverse) {
  auto list = read_bodies(stmt, reverse);
  if (!list) return std::unexpected(std::move(list.error()));
  return base::write_json_value(*list);
}

// The LIKE pattern that pre-selects rows whose raw text holds the query; "%" (every row) when the
// query holds characters that JSON text may carry escaped.
std::string prefilter_pattern(std::string_view needle) {
  if (needle.size() > kMaxPrefilterBytes) return "%";
  std::string pattern = "%";
  for (char c : needle) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return "%";
    if (c == '%' || c == '_' || c == '^') pattern.push_back('^');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

}  // namespace chat_pages_detail

base::Result<std::string> chat_tail(const std::filesystem::path& data_dir, std::string_view user,
                                    std::string_view conv, std::uint32_t limit) {
  return chat_pages_detail::with_conv(
      data_dir, user, conv, [&](Database& db, const std::string& key) -> base::Result<std::string> {
        auto stmt = db.prepare("SELECT body FROM msg WHERE conv=?1 ORDER BY ord DESC LIMIT ?2");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        stmt->bind(1, key).bind(2, chat_pages_detail::page_size(limit, kMaxPageMessages));
        return chat_pages_detail::answer_bodies(*stmt, true);
      });
}

base::Result<std::string> chat_before(const std::filesystem::path& data_dir, std::string_view user,
                                      std::string_view conv, std::uint32_t before, std::uint32_t limit) {
  return chat_pages_detail::with_conv(
      data_dir, user, conv, [&](Database& db, const std::string& key) -> base::Result<std::string> {
        if (before == 0) return std::string("[]");
        // Row index `before` is found on the (conv, ord) index alone; only the page's own rows are
        // then read, newest first, from there. Past the end every row lies before it.
        auto stmt = db.prepare(
            "SELECT body FROM msg WHERE conv=?1 AND ord < COALESCE(\n"
            "(SELECT ord FROM msg WHERE conv=?1 ORDER BY ord LIMIT 1 OFFSET ?2),\n"
            "9223372036854775807) ORDER BY ord DESC LIMIT ?3");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        stmt->bind(1, key).bind(2, static_cast<std::int64_t>(before));
        stmt->bind(3, chat_pages_detail::page_size(limit, kMaxPageMessages));
        return chat_pages_detail::answer_bodies(*stmt, true);
      });
}

base::Result<std::string> chat_around(const std::filesystem::path& data_dir, std::string_view user,
                                      std::string_view conv, std::string_view id, std::uint32_t limit) {
  return chat_pages_detail::with_conv(
      data_dir, user, conv, [&](Database& db, const std::string& key) -> base::Result<std::string> {
        const std::string empty = R"({"start":0,"msgs":[]})";
        std::int64_t idx = 0;
        {
          auto lookup = db.prepare(
              "SELECT idx FROM (\n"
              "SELECT id, ROW_NUMBER() OVER (ORDER BY ord) - 1 AS idx\n"
              "FROM msg WHERE conv=?1\n"
              ") WHERE id=?2");
          // A failed lookup answers the empty window, as a missing id does; it is logged, not hidden.
          if (!lookup) {
            chat_pages_detail::kLog.warn("message position lookup failed",
                                         {{"error", lookup.error().message}});
            return empty;
          }
          lookup->bind(1, key).bind(2, id);
          auto row = lookup->step();
          if (!row)
            chat_pages_detail::kLog.warn("message position lookup failed", {{"error", row.error().message}});
          if (!row || !*row) return empty;
          idx = lookup->column_int64(0);
        }
        const std::int64_t size = chat_pages_detail::page_size(limit, kMaxPageMessages);
        const std::int64_t start = std::max<std::int64_t>(0, idx - size / 2);
        auto stmt = db.prepare(
            "SELECT body FROM (\n"
            "SELECT body, ROW_NUMBER() OVER (ORDER BY ord) - 1 AS idx\n"
            "FROM msg WHERE conv=?1\n"
            ") WHERE idx >= ?2 AND idx < ?3 ORDER BY idx");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        stmt->bind(1, key).bind(2, start).bind(3, start + size);
        auto list = chat_pages_detail::read_bodies(*stmt, false);
        if (!list) return std::unexpected(std::move(list.error()));
        base::Json answer = base::Json::object();
        answer["start"] = start;
        answer["msgs"] = std::move(*list);
        return base::write_json_value(answer);
      });
}

base::Result<std::string> chat_search(const std::filesystem::path& data_dir, std::string_view user,
                                      std::string_view conv, std::string_view q, std::uint32_t limit) {
  return chat_pages_detail::with_conv(
      data_dir, user, conv, [&](Database& db, const std::string& key) -> base::Result<std::string> {
        const std::string needle = ascii_lower(trim_unicode_space(q));
        // The LIKE pre-filter is cheap and case-blind for ASCII like the text match; msg_text_has then
        // keeps only the rows whose message text (not member names or ids) holds the query.
        auto stmt = db.prepare(
            "SELECT body FROM msg WHERE conv=?1 AND (?2 = '' OR (body LIKE ?3 ESCAPE '^' AND "
            "msg_text_has(body, ?2))) ORDER BY ord DESC LIMIT ?4");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        stmt->bind(1, key).bind(2, needle).bind(3, chat_pages_detail::prefilter_pattern(needle));
        stmt->bind(4, chat_pages_detail::page_size(limit, kMaxSearchMessages));
        return chat_pages_detail::answer_bodies(*stmt, true);
      });
}

base::Result<bool> chat_mark(const std::filesystem::path& data_dir, std::string_view user,
                             std::string_view conv, std::string_view id, std::uint64_t gram_id,
                             std::int64_t status, std::string_view me) {
  return chat_pages_detail::with_conv(
      data_dir, user, conv, [&](Database& db, const std::string& key) -> base::Result<bool> {
        const std::string gram_text = std::to_string(gram_id);
        base::Result<Statement> stmt;
        if (!id.empty()) {
          stmt = db.prepare(
              "UPDATE msg SET body=json_set(body,'$.status',?1,'$.gramId',?2) WHERE conv=?3 AND id=?4");
          if (!stmt) return std::unexpected(std::move(stmt.error()));
          stmt->bind(1, status).bind(2, gram_text).bind(3, key).bind(4, id);
        } else {
          // Ids are compared as decimal text: json_extract would turn integers of 2^63 and above into
          // floating-point numbers. instr() skips the rows that cannot hold the id at all.
          stmt = db.prepare(
              "UPDATE msg SET body=json_set(body,'$.status',?1) WHERE conv=?2 AND instr(body, ?3) > 0 "
              "AND msg_gram_id(body)=?3 AND json_extract(body,'$.from')=?4 "
              "AND COALESCE(json_extract(body,'$.status'),0)<?1");
          if (!stmt) return std::unexpected(std::move(stmt.error()));
          stmt->bind(1, status).bind(2, key).bind(3, gram_text).bind(4, me);
        }
        if (auto ok = stmt->run(); !ok) return std::unexpected(std::move(ok.error()));
        return db.changes() > 0;
      });
}

base::Result<std::vector<SendingCopy>> chat_sending(const std::filesystem::path& data_dir,
                                                    std::string_view user, std::string_view me,
                                                    std::uint64_t before_ms) {
  return with_lease(
      lease_chats_db(data_dir, user), [&](Database& db) -> base::Result<std::vector<SendingCopy>> {
        // Stored bodies are compact JSON text: instr() passes over the rows that cannot be one.
        auto stmt = db.prepare(
            "SELECT conv, id FROM msg WHERE ts < ?1 AND instr(body, '\"status\":0') > 0 "
            "AND json_extract(body,'$.status') = 0 AND json_extract(body,'$.from') = ?2 ORDER BY conv, ord");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        constexpr auto kMaxTs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        stmt->bind(1, static_cast<std::int64_t>(std::min(before_ms, kMaxTs))).bind(2, me);
        std::vector<SendingCopy> out;
        for (;;) {
          auto row = stmt->step();
          if (!row) return std::unexpected(std::move(row.error()));
          if (!*row) break;
          out.push_back(SendingCopy{std::string(stmt->column_text(0)), std::string(stmt->column_text(1))});
        }
        return out;
      });
}

std::int64_t settled_status(const SettledCopy& copy) {
  if (copy.gram_id == 0) return -1;
  return copy.delivered ? 2 : 1;
}

base::Result<std::vector<SettledCopy>> chat_settle_marks(const std::filesystem::path& data_dir,
                                                         std::string_view user, std::string_view me,
                                                         const std::vector<SettledCopy>& copies) {
  std::vector<SettledCopy> changed;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const SettledCopy& c = copies[i];
    auto marked = chat_mark(data_dir, user, c.copy.conv, c.copy.id, c.gram_id, settled_status(c), me);
    if (!marked) {
      if (changed.empty()) return std::unexpected(std::move(marked.error()));
      // What was marked is answered; the rest stays "sending" for the next start to settle.
      chat_pages_detail::kLog.warn(
          "a sending copy could not be settled",
          {{"error", marked.error().message}, {"left", static_cast<std::int64_t>(copies.size() - i)}});
      break;
    }
    if (*marked) changed.push_back(c);
  }
  return changed;
}

}  // namespace app::local_store
