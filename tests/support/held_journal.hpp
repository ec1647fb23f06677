// An inbox journal made by hand, as a restored or hand-edited one may be: far more held events than
// the hold keeps, written in one commit straight into the journal's tables. Shared by the hold's
// tests and its take-up benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "app/local_store/inbox_journal.hpp"
#include "app/local_store/sqlite_db.hpp"

namespace test_support {

// "m000000", "m000001", …: the ids of a hand-made journal's rows, oldest first, in text order.
inline std::string held_row_id(std::size_t i) {
  const std::string n = std::to_string(i);
  return "m" + std::string(6 - std::min<std::size_t>(6, n.size()), '0') + n;
}

// Writes into the journal of `owner` under `data_dir` `rows` held events (`event` gives each id's
// JSON text), "m000000" the oldest, and as many owed receipts (sender "5e", gram ids 1 …).
// Answers false when any step fails.
inline bool fill_held_journal(const std::filesystem::path& data_dir, const std::string& owner,
                              std::size_t rows,
                              const std::function<std::string(const std::string& id)>& event) {
  using namespace app::local_store;
  if (!InboxJournal::open(data_dir, owner)) return false;
  auto db = Database::open(data_dir / "inbox" / (owner + ".db"), 5000);
  if (!db) return false;
  auto tx = Transaction::begin_write(*db);
  if (!tx) return false;
  auto held = db->prepare("INSERT INTO held(id, event) VALUES (?1, ?2)");
  auto owed = db->prepare("INSERT INTO owed(sender, gram_id) VALUES (?1, ?2)");
  if (!held || !owed) return false;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string id = held_row_id(i);
    if (!held->bind(1, id).bind(2, event(id)).run()) return false;
    held->reset();
    if (!owed->bind(1, "5e").bind(2, static_cast<std::int64_t>(i + 1)).run()) return false;
    owed->reset();
  }
  return static_cast<bool>(tx->commit());
}

}  // namespace test_support
