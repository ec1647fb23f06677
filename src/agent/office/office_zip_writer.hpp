// The ZIP archive behind the files that the office tools write, built in memory on libzip. Every
// member gets the same options: Deflate at level 6, the time 1980-01-01 00:00 (DOS date 0x0021,
// DOS time 0) and the Unix mode 0644 of a regular file, so one input always gives the same bytes.
#pragma once

#include <deque>
#include <expected>
#include <string>
#include <string_view>

struct zip;
struct zip_source;

namespace agent::office {

class OfficeZipWriter {
 public:
  OfficeZipWriter();
  ~OfficeZipWriter();
  OfficeZipWriter(const OfficeZipWriter&) = delete;
  OfficeZipWriter& operator=(const OfficeZipWriter&) = delete;

  // Adds one member after those already added; the failure is the archive writer's text.
  std::expected<void, std::string> put(std::string_view name, std::string bytes);

  // Compresses the members and answers the whole archive; the writer is spent afterwards.
  std::expected<std::string, std::string> finish();

 private:
  std::string opened_error_;  // why the archive could not be set up, if it could not
  zip_source* buffer_ = nullptr;
  zip* archive_ = nullptr;
  std::deque<std::string> contents_;  // member bytes, read by libzip when the archive is finished
};

}  // namespace agent::office
