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

namespace asio = boost::asio;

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

// Writes the rendered pages of a scanned PDF as <stem>_p<n>.png and the sidecar's note; a render
// that failed leaves the note alone. Answers the bytes of the pages written.
struct SaveScanPages {
  std::filesystem::path stored;
  std::filesystem::path sidecar;
  base::Result<office::RenderedPages> pages;
  base::Result<std::uint64_t> operator()() const {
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
        written > 0
            ? "（扫描件，无文本层；已按 " + std::to_string(count) +
                  " 张逐页图片随本消息提供，请直接读取随附图片识别票面要素；若未见到图片请转人工识别）"
            : std::string(kScanNoTextNote);
    if (auto noted = write_sidecar_note(sidecar, note); !noted) return std::unexpected(noted.error());
    return written;
  }
};

// Renders the first pages of a scanned PDF within `budget` bytes into page images and the
// sidecar's note. Answers the bytes of the pages written.
asio::awaitable<base::Result<std::uint64_t>> write_scan_pages(AttachmentReaders readers,
                                                              std::filesystem::path stored,
                                                              std::filesystem::path sidecar,
                                                              std::uint64_t budget) {
  // The child renders; only the pages that fit the budget come back.
  SaveScanPages save{stored, std::move(sidecar), base::fail("")};
  base::Executor blocking = readers.blocking;
  try {
    save.pages = co_await readers.lane->render_pages(std::move(readers.call), std::move(stored),
                                                     kScanPageLimit, kScanPageWidth, budget);
  } catch (const std::exception& e) {
    co_return base::fail("join: " + base::exception_text(e));
  }
  co_return co_await base::run_blocking(std::move(blocking), std::move(save));
}

// How many characters of the sidecar are not white space; an unreadable sidecar counts as empty.
struct VisibleChars {
  std::filesystem::path sidecar;
  std::size_t operator()() const {
    const auto text = read_attachment_file(sidecar);
    return visible_char_count(text ? base::lossy_utf8(*text) : std::string());
  }
};

struct WriteNote {
  std::filesystem::path sidecar;
  void operator()() const { (void)base::write_atomic(sidecar, base::as_bytes(kScanNoTextNote)); }
};

// A PDF whose sidecar shows fewer than 20 visible characters has no text layer: its pages go to
// the model as images. Answers the bytes added to the message's total.
asio::awaitable<std::uint64_t> handle_scanned_pdf(AttachmentReaders readers, std::filesystem::path stored,
                                                  std::filesystem::path sidecar, std::uint64_t total) {
  VisibleChars count{sidecar};
  if (co_await base::run_blocking(readers.blocking, std::move(count)) >= kTextLayerMinVisibleChars)
    co_return 0;
  const std::uint64_t left = total < kMessageByteLimit ? kMessageByteLimit - total : 0;
  base::Executor blocking = readers.blocking;
  auto written = co_await write_scan_pages(std::move(readers), std::move(stored), sidecar,
                                           std::min(left, kScanPageByteBudget));
  if (written) co_return *written;
  kLog.warn("扫描件转图失败，按纯文案提示兜底：" + written.error().message);
  WriteNote note{std::move(sidecar)};
  co_await base::run_blocking(std::move(blocking), std::move(note));
  co_return 0;
}

// Extracts a stored file's text into its sidecar; the file's kind, "binary" when that failed, and
// then a note that tells the user so.
asio::awaitable<std::string> extract_kind(AttachmentReaders readers, std::filesystem::path stored,
                                          std::string display_name, std::uint64_t& total,
                                          std::vector<std::string>& notes) {
  std::string mode = attachment_read_mode(display_name);
  if (mode == "binary") co_return mode;
  auto sidecar = sidecar_text_path(stored);
  std::string extension = file_extension_lower(display_name);
  base::Status extracted;
  try {
    AttachmentReaders reading = readers;
    std::string read_mode = mode;
    std::filesystem::path document = stored;
    std::filesystem::path target = sidecar;
    extracted =
        co_await extract_text_to_sidecar(std::move(reading), std::move(document), std::move(extension),
                                         std::move(read_mode), std::move(target));
  } catch (const std::exception& e) {  // a reader that throws fails like a worker that cannot be joined
    extracted = base::fail("join: " + base::exception_text(e));
  }
  if (!extracted) {
    kLog.warn("附件提取失败，按 binary 兜底：" + extracted.error().message);
    notes.push_back("附件「" + display_name + "」未能读取，已按普通文件保存：" + extracted.error().message);
    co_return "binary";
  }
  if (mode == "pdf")
    total += co_await handle_scanned_pdf(std::move(readers), std::move(stored), std::move(sidecar), total);
  co_return mode;
}

// The checks of the message, its folder, and its images stored; the images' total bytes.
struct StoreImages {
  const AttachmentIntake* intake;
  std::string_view session_id;
  const std::vector<IncomingImage>* images;
  std::size_t files;
  struct Stored {
    std::filesystem::path dir;
    std::vector<ImageRef> images;
    std::uint64_t total = 0;
  };
  AppResult<Stored> operator()() const {
    if (images->size() + files > kMessageAttachmentLimit)
      return std::unexpected(
          bad_request("单条消息最多 " + std::to_string(kMessageAttachmentLimit) + " 个附件（含图片）"));
    auto dir = session_attachment_dir(intake->root, session_id);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(bad_request("创建附件目录失败：" + base::os_error_text(ec.value())));
    Stored out{*dir, {}, 0};
    const std::string mb = std::to_string(kAttachmentItemLimitMb);
    for (std::size_t i = 0; i < images->size(); ++i) {
      const IncomingImage& image = (*images)[i];
      const std::string n = std::to_string(i + 1);
      auto bytes = load_attachment_bytes(intake->root, image.data_base64, image.path);
      if (!bytes) return std::unexpected(bad_request("第 " + n + " 张图片：" + bytes.error().text));
      if (bytes->size() > kAttachmentItemLimit)
        return std::unexpected(bad_request("第 " + n + " 张图片压缩后仍超 " + mb + " MB"));
      const auto mime = sniff_image_mime(*bytes);
      if (!mime) return std::unexpected(bad_request("第 " + n + " 张不是可识别的图片（png/jpeg/webp/gif）"));
      out.total += bytes->size();
      if (out.total > kMessageByteLimit) return std::unexpected(over_message_limit());
      auto stored = store_session_attachment(*dir, session_id, *bytes, image_extension(*mime));
      if (!stored) return std::unexpected(stored.error());
      out.images.push_back(ImageRef{std::move(stored->path), *mime, bytes->size(), std::nullopt});
    }
    return out;
  }
};

// One file stored under its content name, with the message's total counted.
struct StoreFile {
  const AttachmentIntake* intake;
  std::string_view session_id;
  const std::filesystem::path* dir;
  const IncomingFile* file;
  std::uint64_t* total;
  struct Stored {
    std::string name;
    StoredAttachment stored;
    std::uint64_t size = 0;
  };
  AppResult<Stored> operator()() const {
    auto bytes = load_attachment_bytes(intake->root, file->data_base64, file->path);
    if (!bytes) return std::unexpected(bad_request("附件「" + file->name + "」：" + bytes.error().text));
    if (bytes->size() > kAttachmentItemLimit)
      return std::unexpected(
          bad_request("附件「" + file->name + "」超 " + std::to_string(kAttachmentItemLimitMb) + " MB 上限"));
    *total += bytes->size();
    if (*total > kMessageByteLimit) return std::unexpected(over_message_limit());
    std::string name = file_name_or_default(file->name);
    auto stored = store_session_attachment(*dir, session_id, *bytes, attachment_category(name));
    if (!stored) return std::unexpected(stored.error());
    return Stored{std::move(name), std::move(*stored), bytes->size()};
  }
};

struct AcceptsImages {
  std::function<bool()> accepts;
  bool operator()() const { return accepts && accepts(); }
};

// The message's attachments taken in, one after another in list order: the file work on the
// blocking pool, the documents' readings on the lane.
asio::awaitable<AppResult<TurnAttachments>> take_in(AttachmentReaders readers, AttachmentIntake intake,
                                                    std::string session_id, std::vector<IncomingImage> images,
                                                    std::vector<IncomingFile> files) {
  StoreImages store_images{&intake, session_id, &images, files.size()};
  auto taken = co_await base::run_blocking(readers.blocking, std::move(store_images));
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  TurnAttachments out;
  out.images = std::move(taken->images);
  std::uint64_t total = taken->total;
  for (const IncomingFile& file : files) {
    StoreFile store{&intake, session_id, &taken->dir, &file, &total};
    auto stored = co_await base::run_blocking(readers.blocking, std::move(store));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    std::string name = stored->name;
    std::string kind =
        co_await extract_kind(readers, stored->stored.absolute, std::move(name), total, out.notes);
    out.files.push_back(
        FileRef{std::move(stored->name), std::move(stored->stored.path), stored->size, std::move(kind)});
  }
  AcceptsImages asked{intake.accepts_images};
  const bool accepts = co_await base::run_blocking(readers.blocking, std::move(asked));
  for (ImageRef& image : out.images) image.sent_as = accepts ? "image_url" : "omitted";
  co_return out;
}

// take_in, with nothing it throws leaving it.
asio::awaitable<AppResult<TurnAttachments>> take_in_caught(AttachmentReaders readers, AttachmentIntake intake,
                                                           std::string session_id,
                                                           std::vector<IncomingImage> images,
                                                           std::vector<IncomingFile> files) {
  try {
    co_return co_await take_in(std::move(readers), std::move(intake), std::move(session_id),
                               std::move(images), std::move(files));
  } catch (const std::exception& e) {
    co_return std::unexpected(AppError{AppErrorKind::Agent, "join: " + base::exception_text(e)});
  }
}

AttachmentReaders readers_of(base::Executor blocking, const AttachmentIntake& intake,
                             std::string_view session_id, std::optional<CancelToken> cancel) {
  auto lane = intake.lane ? intake.lane : std::make_shared<office::DocReaderLane>();
  return AttachmentReaders{std::move(blocking), std::move(lane),
                           office::DocReaderCall{intake.reader, std::move(cancel), std::string(session_id)}};
}

}  // namespace attachment_intake_detail

boost::asio::awaitable<AppResult<TurnAttachments>> extract_attachment_text(
    base::Executor blocking, AttachmentIntake intake, std::string session_id,
    std::vector<IncomingImage> images, std::vector<IncomingFile> files, std::optional<CancelToken> cancel) {
  namespace d = attachment_intake_detail;
  // Not a coroutine itself: the task is handed on whole, with no temporaries held across an await.
  auto readers = d::readers_of(std::move(blocking), intake, session_id, std::move(cancel));
  return d::take_in_caught(std::move(readers), std::move(intake), std::move(session_id), std::move(images),
                           std::move(files));
}

}  // namespace agent::app
