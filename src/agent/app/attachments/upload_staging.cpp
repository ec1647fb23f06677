/*
 * Feeds each piece of an upload into a running size, a digest and a temporary file, so the content
 * name is known at the end without reading the file again. add returns nothing: the first failure
 * is kept in failed_ and finish reports it. Pieces must come in byte order, followed by one call
 * of finish, which consumes the digest and the file.
 */
#include "agent/app/attachments/upload_staging.hpp"

#include <system_error>
#include <utility>

#include "agent/app/attachments/attachment_names.hpp"
#include "base/os_error.hpp"

namespace agent::app {

namespace upload_staging_detail {

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }
AppError agent_error(std::string text) { return AppError{AppErrorKind::Agent, std::move(text)}; }

std::filesystem::path staging_dir(const std::filesystem::path& root) {
  return attachments_root(root) / "_staging";
}

}  // namespace upload_staging_detail

UploadStaging::UploadStaging(std::optional<std::filesystem::path> root, std::string extension)
    : root_(std::move(root)), extension_(std::move(extension)) {}

void UploadStaging::add(base::ByteView piece) {
  namespace d = upload_staging_detail;
  if (piece.empty()) return;
  size_ += piece.size();
  // Past the limit nothing more is kept: the upload is refused whatever follows.
  if (size_ > kAttachmentItemLimit) {
    // size_ stays above the limit, so every later non-empty piece ends here too and finish refuses
    // the upload.
    file_.reset();
    return;
  }
  hash_.update(piece);
  if (!root_ || failed_) return;
  // Opened by the first non-empty piece, so an empty upload creates neither directory nor file.
  if (!file_) {
    const std::filesystem::path dir = d::staging_dir(*root_);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      failed_ = d::agent_error("创建暂存目录失败：" + base::os_error_text(ec.value()));
      return;
    }
    auto created = base::AtomicFileWriter::create(dir, "upload");
    if (!created) {
      failed_ = d::agent_error("暂存写入失败：" + created.error().message);
      return;
    }
    file_.emplace(std::move(*created));
  }
  if (auto written = file_->write(piece); !written) {
    failed_ = d::agent_error("暂存写入失败：" + written.error().message);
    file_.reset();
  }
}

AppResult<StagedUpload> UploadStaging::finish() {
  namespace d = upload_staging_detail;
  if (size_ == 0) return std::unexpected(d::bad_request("附件内容为空"));
  if (size_ > kAttachmentItemLimit)
    return std::unexpected(d::bad_request("单件超 " + std::to_string(kAttachmentItemLimitMb) + " MB 上限"));
  if (!root_) return std::unexpected(no_data_root_error());
  // Must come before file_ is used, since a failure leaves it empty.
  if (failed_) return std::unexpected(std::move(*failed_));
  const std::string name = content_name_of_digest(hash_.finish()) + "." + extension_;
  // The checks above guarantee a writer here: some bytes arrived, within the limit, with a root
  // and no failure, so add has opened one.
  auto file = std::move(*file_);
  file_.reset();
  if (auto committed = file.commit(name); !committed)
    return std::unexpected(d::agent_error("暂存写入失败：" + committed.error().message));
  return StagedUpload{std::string(kStagingPrefix) + name, size_};
}

}  // namespace agent::app
