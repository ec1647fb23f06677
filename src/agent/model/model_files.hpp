// Reading the model settings files (providers.json, model.json) as the application reads its own
// files: a FIFO, a device or a folder in a file's place is refused at once, never waited on or read
// without end, and is set aside so that the next load finds the name free.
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
};

ModelFileText read_model_file(const std::filesystem::path& path);

// What stands at a file's name in place of the file: a damaged file (its earlier backup gives way)
// or something refused as no file at all (a FIFO, a device, a folder), which has nothing to keep and
// never takes the place of an earlier backup.
enum class AsideKind { DamagedFile, NoFile };

// Renames `path` to "<path>.bad"; an earlier "<path>.bad" is removed first for a damaged file and
// kept for what is no file (then nothing moves). Whether it moved.
bool set_model_file_aside(const std::filesystem::path& path, AsideKind kind);

// The text of model.json in `dir`. A refused one is set aside with a line on the standard error
// stream and reads as missing.
std::optional<std::string> read_legacy_model_text(const std::filesystem::path& dir);

inline std::filesystem::path model_file_aside_path(std::filesystem::path path) { return path += ".bad"; }

}  // namespace agent
