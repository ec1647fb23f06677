/*
 * Takes one archive through its life in libzip: the constructor opens an empty archive over a
 * memory source, put queues members, and finish lets libzip compress them into that source and
 * reads the result back. Compression happens in zip_close, so the member bytes have to stay in
 * place until then. A null archive_ marks both a failed set-up and a finished writer;
 * opened_error_ tells the two apart.
 */
#include "agent/office/office_zip_writer.hpp"

#include <zip.h>

namespace agent::office::office_zip_writer_detail {

constexpr zip_uint32_t kDeflateLevel = 6;
// DOS dates pack day, month and years since 1980 from the low bits up: 1 | 1 << 5 | 0 << 9 =
// 0x0021.
constexpr zip_uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kRegularFile0644 = 0100644;

std::string error_text(zip_error_t* error) {
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace agent::office::office_zip_writer_detail

namespace agent::office {

namespace office_zip_d = office_zip_writer_detail;

OfficeZipWriter::OfficeZipWriter() {
  zip_error_t error;
  zip_error_init(&error);
  buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer_ == nullptr) {
    opened_error_ = office_zip_d::error_text(&error);
    return;
  }
  archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
  if (archive_ == nullptr) {
    opened_error_ = office_zip_d::error_text(&error);
    // A failed open leaves the source with the caller; on success the archive takes it over.
    zip_source_free(buffer_);
    buffer_ = nullptr;
    return;
  }
  zip_error_fini(&error);
  // The archive owns one reference; this one keeps the buffer readable after zip_close.
  zip_source_keep(buffer_);
}

OfficeZipWriter::~OfficeZipWriter() {
  // Still set only when finish was not called; discarding drops the queued members without writing
  // them.
  if (archive_ != nullptr) zip_discard(archive_);
  if (buffer_ != nullptr) zip_source_free(buffer_);
}

std::expected<void, std::string> OfficeZipWriter::put(std::string_view name, std::string bytes) {
  if (archive_ == nullptr) return std::unexpected(opened_error_.empty() ? "archive finished" : opened_error_);
  // libzip gets only a pointer to these bytes (last argument 0: it does not free them). A deque
  // leaves its elements in place as it grows; a vector would move short strings and leave earlier
  // pointers dangling.
  const std::string& content = contents_.emplace_back(std::move(bytes));
  zip_source_t* source = zip_source_buffer(archive_, content.data(), content.size(), 0);
  if (source == nullptr) return std::unexpected(std::string(zip_strerror(archive_)));
  const std::string member(name);
  const zip_int64_t index = zip_file_add(archive_, member.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // zip_file_add takes the source over only on success. Without the overwrite flag, a name
    // already in the archive also ends here.
    zip_source_free(source);
    return std::unexpected(std::string(zip_strerror(archive_)));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, office_zip_d::kDeflateLevel) != 0 ||
      zip_file_set_dostime(archive_, at, office_zip_d::kDosTime, office_zip_d::kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX,
                                       office_zip_d::kRegularFile0644 << 16) != 0) {
    return std::unexpected(std::string(zip_strerror(archive_)));
  }
  return {};
}

std::expected<std::string, std::string> OfficeZipWriter::finish() {
  if (archive_ == nullptr) return std::unexpected(opened_error_.empty() ? "archive finished" : opened_error_);
  if (zip_close(archive_) != 0) {
    std::string text = zip_strerror(archive_);
    // A failed zip_close does not free the archive, so it is discarded here.
    zip_discard(archive_);
    archive_ = nullptr;
    return std::unexpected(std::move(text));
  }
  archive_ = nullptr;
  contents_.clear();

  auto source_error = [this] { return std::string(zip_error_strerror(zip_source_error(buffer_))); };
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The size counts only when its valid bit is set.
  if (zip_source_stat(buffer_, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    return std::unexpected(source_error());
  }
  if (zip_source_open(buffer_) != 0) return std::unexpected(source_error());
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const zip_int64_t n = zip_source_read(buffer_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  zip_source_close(buffer_);
  // A short read is a failure, so a cut-off archive is not returned.
  if (done != bytes.size()) return std::unexpected(source_error());
  return bytes;
}

}  // namespace agent::office
