#include "agent/app/attachments/attachment_intake.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "agent/app/attachments/attachment_names.hpp"
#include "agent/app/attachments/attachment_sidecar.hpp"
#include "agent/app/attachments/attachment_store.hpp"
#include "base/atomic_file.hpp"
#include "base/exception_text.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"

namespace agent::app {

namespace attachment_intake_detail {

inline constexpr base::Logger kLog{"agent::app::attachments"};

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

AppError over_message_limit() {
  return bad_request("单条消息附件总量超 " + std::to_string(kMessageByteLimitMb) + " MB 上限");
}

base::Status write_sidecar_note(const std::filesystem::path& sidecar, std::string_view note) {
  if (auto written = base::write_atomic(sidecar, base::as_bytes(note)); !written)
    return base::fail("sidecar 覆写失败：" + written.error().message);
  return {};
}

// Renders the first pages of a scanned PDF into <stem>_p<n>.png within `budget` bytes and writes
// the sidecar's note. Answers the bytes of the pages written.
base::Result<std::uint64_t> write_scan_pages(const std::filesystem::path& stored,
                                             const std::filesystem::path& sidecar, std::uint64_t budget,
                                             const office::DocReaderCall& reader) {
  // The child renders; only the pages that fit the budget come back.
  base::Result<office::RenderedPages> pages;
  try {
    pages = office::render_pages_isolated(reader, stored, kScanPageLimit, kScanPageWidth, budget);
  } catch (const std::exception& e) {
    return base::fail("join: " + base::exception_text(e));
  }
  if (!pages) {
    kLog.warn("扫描件渲染失败：" + pages.error().message);
    if (auto noted = write_sidecar_note(sidecar, kScanNoTextNote); !noted)
      return std::unexpected(noted.error());
    return 0;
  }
  std::uint64_t written = 0;
  std::size_t count = 0;
  const std::string stem = stored.stem().string();
  for (std::size_t i = 0; i < pages->pages.size(); ++i) {
    const std::string& png = pages->pages[i];
    const auto target = stored.parent_path() / (stem + "_p" + std::to_string(i + 1) + ".png");
    if (auto saved = base::write_atomic(target, base::as_bytes(png)); !saved)
      return base::fail("扫描件转图落盘失败：" + saved.error().message);
    written += png.size();
    count = i + 1;
  }
  if (pages->cut) kLog.info("扫描件转图达预算上限：已写 " + std::to_string(count) + " 页");
  const std::string note =
      written > 0 ? "（扫描件，无文本层；已按 " + std::to_string(count) +
                        " 张逐页图片随本消息提供，请直接读取随附图片识别票面要素；若未见到图片请转人工识别）"
                  : std::string(kScanNoTextNote);
  if (auto noted = write_sidecar_note(sidecar, note); !noted) return std::unexpected(noted.error());
  return written;
}

// A PDF whose sidecar shows fewer than 20 visible characters has no text layer: its pages go to
// the model as images. Answers the bytes added to the message's total.
std::uint64_t handle_scanned_pdf(const std::filesystem::path& stored, const std::filesystem::path& sidecar,
                                 std::uint64_t total, const office::DocReaderCall& reader) {
  const auto text = read_attachment_file(sidecar);
  const std::string sidecar_text = text ? base::lossy_utf8(*text) : std::string();
  if (visible_char_count(sidecar_text) >= kTextLayerMinVisibleChars) return 0;
  const std::uint64_t left = total < kMessageByteLimit ? kMessageByteLimit - total : 0;
  auto written = write_scan_pages(stored, sidecar, std::min(left, kScanPageByteBudget), reader);
  if (written) return *written;
  kLog.warn("扫描件转图失败，按纯文案提示兜底：" + written.error().message);
  (void)base::write_atomic(sidecar, base::as_bytes(kScanNoTextNote));
  return 0;
}

// Extracts a stored file's text into its sidecar; the file's kind, "binary" when that failed, and
// then a note that tells the user so.
std::string extract_kind(const std::filesystem::path& stored, std::string_view display_name,
                         std::uint64_t& total, const office::DocReaderCall& reader,
                         std::vector<std::string>& notes) {
  const std::string mode = attachment_read_mode(display_name);
  if (mode == "binary") return mode;
  const auto sidecar = sidecar_text_path(stored);
  const std::string extension = file_extension_lower(display_name);
  base::Status extracted;
  try {
    extracted = extract_text_to_sidecar(stored, extension, mode, sidecar, reader);
  } catch (const std::exception& e) {  // a reader that throws fails like a worker that cannot be joined
    extracted = base::fail("join: " + base::exception_text(e));
  }
  if (!extracted) {
    kLog.warn("附件提取失败，按 binary 兜底：" + extracted.error().message);
    notes.push_back("附件「" + std::string(display_name) + "」未能读取，已按普通文件保存：" +
                    extracted.error().message);
    return "binary";
  }
  if (mode == "pdf") total += handle_scanned_pdf(stored, sidecar, total, reader);
  return mode;
}

// The blocking half of extract_attachment_text; nothing it throws leaves the worker.
struct ProcessMessage {
  AttachmentIntake intake;
  std::string session_id;
  std::vector<IncomingImage> images;
  std::vector<IncomingFile> files;
  std::optional<CancelToken> cancel;
  AppResult<TurnAttachments> operator()() const {
    try {
      return process_message_attachments(intake, session_id, images, files, cancel);
    } catch (const std::exception& e) {
      return std::unexpected(AppError{AppErrorKind::Agent, "join: " + base::exception_text(e)});
    }
  }
};

}  // namespace attachment_intake_detail

AppResult<TurnAttachments> process_message_attachments(const AttachmentIntake& intake,
                                                       std::string_view session_id,
                                                       const std::vector<IncomingImage>& images,
                                                       const std::vector<IncomingFile>& files,
                                                       std::optional<CancelToken> cancel) {
  using namespace attachment_intake_detail;
  const office::DocReaderCall reader{intake.reader, std::move(cancel)};
  if (images.size() + files.size() > kMessageAttachmentLimit)
    return std::unexpected(
        bad_request("单条消息最多 " + std::to_string(kMessageAttachmentLimit) + " 个附件（含图片）"));
  auto dir = session_attachment_dir(intake.root, session_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(bad_request("创建附件目录失败：" + base::os_error_text(ec.value())));

  const std::string mb = std::to_string(kAttachmentItemLimitMb);
  TurnAttachments out;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    auto bytes = load_attachment_bytes(intake.root, images[i].data_base64, images[i].path);
    if (!bytes) return std::unexpected(bad_request("第 " + n + " 张图片：" + bytes.error().text));
    if (bytes->size() > kAttachmentItemLimit)
      return std::unexpected(bad_request("第 " + n + " 张图片压缩后仍超 " + mb + " MB"));
    const auto mime = sniff_image_mime(*bytes);
    if (!mime) return std::unexpected(bad_request("第 " + n + " 张不是可识别的图片（png/jpeg/webp/gif）"));
    total += bytes->size();
    if (total > kMessageByteLimit) return std::unexpected(over_message_limit());
    auto stored = store_session_attachment(*dir, session_id, *bytes, image_extension(*mime));
    if (!stored) return std::unexpected(stored.error());
    out.images.push_back(ImageRef{std::move(stored->path), *mime, bytes->size(), std::nullopt});
  }
  for (const IncomingFile& file : files) {
    auto bytes = load_attachment_bytes(intake.root, file.data_base64, file.path);
    if (!bytes) return std::unexpected(bad_request("附件「" + file.name + "」：" + bytes.error().text));
    if (bytes->size() > kAttachmentItemLimit)
      return std::unexpected(bad_request("附件「" + file.name + "」超 " + mb + " MB 上限"));
    total += bytes->size();
    if (total > kMessageByteLimit) return std::unexpected(over_message_limit());
    const std::string name = file_name_or_default(file.name);
    auto stored = store_session_attachment(*dir, session_id, *bytes, attachment_category(name));
    if (!stored) return std::unexpected(stored.error());
    const std::uint64_t size = bytes->size();
    bytes->clear();
    bytes->shrink_to_fit();  // the bytes are on disk; extraction reads them from there
    std::string kind = extract_kind(stored->absolute, name, total, reader, out.notes);
    out.files.push_back(FileRef{name, std::move(stored->path), size, std::move(kind)});
  }
  const bool accepts = intake.accepts_images && intake.accepts_images();
  for (ImageRef& image : out.images) image.sent_as = accepts ? "image_url" : "omitted";
  return out;
}

boost::asio::awaitable<AppResult<TurnAttachments>> extract_attachment_text(
    base::Executor blocking, AttachmentIntake intake, std::string session_id,
    std::vector<IncomingImage> images, std::vector<IncomingFile> files, std::optional<CancelToken> cancel) {
  // Not a coroutine itself: the task is handed on whole, with no temporaries held across an await.
  return base::run_blocking(std::move(blocking), attachment_intake_detail::ProcessMessage{
                                                     std::move(intake), std::move(session_id),
                                                     std::move(images), std::move(files), std::move(cancel)});
}

}  // namespace agent::app
