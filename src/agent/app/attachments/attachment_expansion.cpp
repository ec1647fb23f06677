#include "agent/app/attachments/attachment_expansion.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "agent/app/attachments/attachment_names.hpp"
#include "agent/app/attachments/attachment_sidecar.hpp"
#include "agent/app/attachments/attachment_store.hpp"
#include "agent/office/office_text.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace attachment_expansion_detail {

inline constexpr base::Logger kLog{"agent::app::attachments"};

// The page number of "<stem>_p<n>.png", or nothing for any other name.
std::optional<std::uint32_t> page_number(std::string_view name, std::string_view stem) {
  const std::string_view suffix = ".png";
  if (!name.starts_with(stem) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(stem.size());
  if (!name.starts_with("_p") || name.size() < 2 + suffix.size()) return std::nullopt;
  const std::string_view digits = name.substr(2, name.size() - 2 - suffix.size());
  return office::plain_u32(digits);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool has_sidecar_kind(std::string_view kind) {
  return kind == "pdf" || kind == "ofd" || kind == "office" || kind == "text";
}

// The sidecar's text: valid UTF-8 only, except that a plain-text file that is its own sidecar
// reads as its extraction would have read it.
std::optional<std::string> sidecar_text(const std::filesystem::path& sidecar, bool own_sidecar) {
  auto bytes = read_attachment_file(sidecar);
  if (!bytes) return std::nullopt;
  if (own_sidecar) return base::lossy_utf8(*bytes);
  std::string text(base::as_text(*bytes));
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The file's stored copy in the session's folder, when its last path component names one.
std::optional<std::filesystem::path> stored_copy(const FileRef& file, const std::filesystem::path& dir) {
  const std::size_t slash = file.path.rfind('/');
  const std::string last = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
  if (last.empty()) return std::nullopt;
  return dir / last;
}

void append_file(request_message::User& message, const FileRef& file, const std::filesystem::path& base,
                 const std::filesystem::path& dir, bool accepts_images) {
  const std::optional<std::filesystem::path> stored = stored_copy(file, dir);
  std::optional<std::string> text;
  if (stored && path_exists(*stored)) {
    const auto sidecar = sidecar_text_path(*stored);
    text = sidecar_text(sidecar, sidecar == *stored);
  }
  if (text) {
    message.text +=
        "\n\n[附件 " + file.name + "]\n```\n" + truncate_chars_with_note(*text, kSidecarCharLimit) + "\n```";
  } else {
    const std::filesystem::path kept = base / file.path;
    if (!path_exists(kept)) {
      message.text += "\n\n[附件 " + file.name + "（文件已丢失，内容不可用）]";
    } else {
      message.text += "\n\n[附件 " + file.name + "（未能提取文本预览）已保存到 " +
                      std::filesystem::absolute(kept).string() + "，可用 doc_read 传该绝对路径按需读取";
      if (file_extension_lower(file.name) == "pdf")
        message.text +=
            "；该 PDF 无法提取文本（扫描件或字体编码不支持），doc_read "
            "读取同样会失败，请告知用户该附件需人工识别";
      message.text += "]";
    }
  }
  if (!accepts_images || !stored) return;
  const std::string stem = stored->stem().string();
  if (stem.empty()) return;
  for (const base::Bytes& png : read_page_images(list_page_images(dir, stem)))
    message.inline_images.push_back(InlineImage{"image/png", base::base64_encode(png)});
}

void append_images(request_message::User& message, const std::vector<ImageRef>& images,
                   const std::filesystem::path& base, bool accepts_images) {
  if (!accepts_images) {
    message.text +=
        "\n\n（图片内容已省略：当前模型不支持图片输入，共 " + std::to_string(images.size()) + " 张）";
    return;
  }
  for (const ImageRef& image : images) {
    auto bytes = read_attachment_file(base / image.path);
    if (bytes) {
      message.inline_images.push_back(InlineImage{image.mime, base::base64_encode(*bytes)});
    } else {
      kLog.warn("历史图片读取失败（" + image.path + "）：" + bytes.error());
      message.text += "\n\n（图片文件已丢失，内容不可用）";
    }
  }
}

// A sidecar that is missing and is rebuilt from its stored document before the messages are
// expanded.
struct Rebuild {
  std::filesystem::path stored;
  std::string extension;
  std::string mode;
  std::filesystem::path sidecar;
};

// What the expansion needs before the documents are read: the session's folder, whether the active
// model accepts images (asked once), and the sidecars to rebuild.
struct Plan {
  std::optional<std::filesystem::path> dir;
  bool accepts_images = false;
  std::vector<Rebuild> rebuilds;
};

struct PlanExpansion {
  std::filesystem::path root;
  std::string_view session_id;
  const std::vector<RequestMessage>* messages;
  const std::function<bool()>* accepts_images;
  Plan operator()() const {
    Plan plan;
    auto dir = session_attachment_dir(root, session_id);
    if (!dir) return plan;
    plan.dir = std::move(*dir);
    plan.accepts_images = *accepts_images && (*accepts_images)();
    for (const RequestMessage& message : *messages) {
      const auto* user = std::get_if<RequestMessage::User>(&message);
      if (user == nullptr) continue;
      for (const FileRef& file : user->files) {
        const auto stored = stored_copy(file, *plan.dir);
        if (!stored || !path_exists(*stored) || !has_sidecar_kind(file.kind)) continue;
        auto sidecar = sidecar_text_path(*stored);
        if (path_exists(sidecar) ||
            std::ranges::any_of(plan.rebuilds, [&](const Rebuild& r) { return r.sidecar == sidecar; }))
          continue;
        plan.rebuilds.push_back({*stored, file_extension_lower(file.name), file.kind, std::move(sidecar)});
      }
    }
    return plan;
  }
};

// The messages expanded from the files as they are now (their sidecars rebuilt).
struct ExpandMessages {
  std::filesystem::path root;
  std::filesystem::path dir;
  std::vector<RequestMessage>* messages;
  bool accepts_images;
  void operator()() const {
    const std::filesystem::path base = root / "data";
    for (RequestMessage& message : *messages) {
      auto* user = std::get_if<RequestMessage::User>(&message);
      if (user == nullptr) continue;
      const std::vector<FileRef> files = std::exchange(user->files, {});
      for (const FileRef& file : files) append_file(*user, file, base, dir, accepts_images);
      if (!user->images.empty()) append_images(*user, std::exchange(user->images, {}), base, accepts_images);
    }
  }
};

boost::asio::awaitable<void> expand(AttachmentReaders readers, std::filesystem::path root,
                                    std::string session_id, std::vector<RequestMessage>& messages,
                                    std::function<bool()> accepts_images) {
  PlanExpansion planning{root, session_id, &messages, &accepts_images};
  Plan plan = co_await base::run_blocking(readers.blocking, std::move(planning));
  if (!plan.dir) co_return;
  for (Rebuild& rebuild : plan.rebuilds) {
    try {
      // A failed rebuild leaves the note that the text could not be read.
      AttachmentReaders reading = readers;
      (void)co_await extract_text_to_sidecar(std::move(reading), std::move(rebuild.stored),
                                             std::move(rebuild.extension), std::move(rebuild.mode),
                                             std::move(rebuild.sidecar));
    } catch (const std::exception&) {
    }
  }
  ExpandMessages expanding{std::move(root), std::move(*plan.dir), &messages, plan.accepts_images};
  co_await base::run_blocking(readers.blocking, std::move(expanding));
}

boost::asio::awaitable<void> nothing() { co_return; }

// expand, with no failure of it reaching the turn.
boost::asio::awaitable<void> expand_caught(AttachmentReaders readers, std::filesystem::path root,
                                           std::string session_id, std::vector<RequestMessage>& messages,
                                           std::function<bool()> accepts_images) {
  try {
    co_await expand(std::move(readers), std::move(root), std::move(session_id), messages,
                    std::move(accepts_images));
  } catch (const std::exception& e) {
    kLog.warn(std::string("附件展开失败：") + e.what());
  }
}

}  // namespace attachment_expansion_detail

std::vector<PageImage> list_page_images(const std::filesystem::path& dir, std::string_view stem) {
  std::vector<PageImage> pages;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (const auto page = attachment_expansion_detail::page_number(name, stem))
      pages.push_back({*page, it->path()});
  }
  std::ranges::stable_sort(pages, {}, &PageImage::page);
  return pages;
}

std::vector<base::Bytes> read_page_images(const std::vector<PageImage>& pages) {
  std::vector<base::Bytes> contents;
  for (const PageImage& page : pages) {
    if (auto bytes = read_attachment_file(page.path)) contents.push_back(std::move(*bytes));
  }
  return contents;
}

bool messages_carry_attachments(const std::vector<RequestMessage>& messages) {
  return std::ranges::any_of(messages, [](const RequestMessage& message) {
    const auto* user = std::get_if<RequestMessage::User>(&message);
    return user != nullptr && (!user->files.empty() || !user->images.empty());
  });
}

boost::asio::awaitable<void> attachment_content_for_model(
    base::Executor blocking, std::optional<std::filesystem::path> root, std::string session_id,
    std::vector<RequestMessage>& messages, std::function<bool()> accepts_images,
    office::DocReaderLimits reader, std::shared_ptr<office::DocReaderLane> lane) {
  namespace d = attachment_expansion_detail;
  // Not a coroutine itself: the task is handed on whole, with no temporaries held across an await.
  if (!root) return d::nothing();
  if (!lane) lane = std::make_shared<office::DocReaderLane>();
  AttachmentReaders readers{std::move(blocking), std::move(lane),
                            office::DocReaderCall{reader, std::nullopt, session_id}};
  return d::expand_caught(std::move(readers), std::move(*root), std::move(session_id), messages,
                          std::move(accepts_images));
}

}  // namespace agent::app
