// The file an upload sends, opened as its approval card named it: the place judged for the card
// (every link resolved then), walked again with no link followed, and the same file (device and
// inode) as the card's; a file or folder swapped for a link, or for another file, while the card
// waited is refused rather than sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"

namespace agent::app {

// Where the file leads and what it is, as judged for the card.
struct JudgedUploadFile {
  std::string place;  // absolute, every link resolved
  std::string id;     // "device:inode"
};

// The judgement of an existing regular file; nothing when there is none to judge.
std::optional<JudgedUploadFile> judge_upload_file(const std::string& file);

// Why an opening was refused.
struct UploadOpenRefusal {
  int error = 0;         // the system's error of an open that failed otherwise; 0 when swapped
  bool swapped = false;  // a link on the way, another file in its place, or no longer a file
};

// Opens `judged.place` for reading with no link followed on the way and checks the opened file is
// the one judged (its id). Answers the descriptor.
std::expected<base::UniqueFd, UploadOpenRefusal> open_judged_upload_file(const JudgedUploadFile& judged);

}  // namespace agent::app
