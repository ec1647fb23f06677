// An upload staged as it arrives: its pieces are hashed and written to a temporary file in the
// staging directory, so that a body of up to 20 MiB is never held whole; the end checks the upload
// (empty, past 20 MiB, no data directory) and puts the file in place under its content name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/attachments/attachment_store.hpp"
#include "base/atomic_file.hpp"
#include "base/bytes.hpp"
#include "crypto/sha256.hpp"

namespace agent::app {

class UploadStaging {
 public:
  // `extension` is attachment_category of the name the client sent.
  UploadStaging(std::optional<std::filesystem::path> root, std::string extension);

  // The next piece of the upload. Blocks on the file system; a failure is kept for finish().
  void add(base::ByteView piece);
  // The staged file, or the first of: empty, past 20 MiB, no data directory, the staging
  // directory not made, a failed write. Blocks on the file system; the staging is spent.
  AppResult<StagedUpload> finish();

 private:
  std::optional<std::filesystem::path> root_;
  std::string extension_;
  std::uint64_t size_ = 0;
  crypto::Sha256Hasher hash_;
  std::optional<base::AtomicFileWriter> file_;
  std::optional<AppError> failed_;  // making the directory or writing
};

}  // namespace agent::app
