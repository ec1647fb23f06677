// Reading the model settings files (providers.json, model.json) as the application reads its own
// files: a FIFO, a device or a folder in a file's place is refused at once, never waited on or read
// without end, and is set aside (free_settings_name) so that the next load finds the name free.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace agent {

struct ModelFileText {
  // The file's UTF-8 text; none when it is missing, unreadable, not UTF-8 or refused.
  std::optional<std::string> text;
  // Why the thing in the file's place is no file to read (not a regular file, or too long).
  std::optional<std::string> refused;
  // A regular file was read whose content is not UTF-8 (no text then).
  bool not_utf8 = false;
};

ModelFileText read_model_file(const std::filesystem::path& path);

// The text of model.json in `dir`. A refused one is set aside with a line on the standard error
// stream and reads as missing.
std::optional<std::string> read_legacy_model_text(const std::filesystem::path& dir);

// Where a damaged model settings file is set aside: "<path>.bad".
inline std::filesystem::path model_file_aside_path(std::filesystem::path path) { return path += ".bad"; }

}  // namespace agent
