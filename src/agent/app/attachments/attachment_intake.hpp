// Taking in the attachments of one user message: the limits of a message, storing every image and
// file in the session's attachment directory under its content name, a text sidecar for every
// document whose text can be read, and page images for a scanned PDF without a text layer. The
// answer is the references that the user-message event records.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/sessions/session_store.hpp"
#include "agent/core/turn_scope.hpp"
#include "agent/office/doc_reader.hpp"
#include "base/async.hpp"

namespace agent::app {

// An image of a message as the workbench sends it; its type always comes from its bytes.
struct IncomingImage {
  std::string mime;
  std::optional<std::string> data_base64;
  std::optional<std::string> path;
};

// A file of a message; `name` is the name the user sees.
struct IncomingFile {
  std::string name;
  std::optional<std::string> data_base64;
  std::optional<std::string> path;
};

inline constexpr std::size_t kMessageAttachmentLimit = 32;      // images and files together
inline constexpr std::uint64_t kMessageByteLimit = 67'108'864;  // all bytes, page images included
inline constexpr std::uint64_t kMessageByteLimitMb = 64;
inline constexpr std::uint64_t kScanPageByteBudget = 10'485'760;  // page images of one scanned PDF
inline constexpr std::size_t kScanPageLimit = 5;
inline constexpr std::int32_t kScanPageWidth = 1400;
inline constexpr std::size_t kTextLayerMinVisibleChars = 20;  // fewer: the PDF counts as scanned

inline constexpr std::string_view kScanNoTextNote = "（扫描件，无文本层，无法自动识别票面内容，需人工识别）";

// What a message's attachments need from the application: its data directory (absent when none is
// configured), whether the active model accepts image input, asked once per message, the limits
// of the child that reads documents and renders scanned pages, and the lane its reads wait on (none:
// a lane of the message's own).
struct AttachmentIntake {
  std::optional<std::filesystem::path> root;
  std::function<bool()> accepts_images;
  office::DocReaderLimits reader;
  std::shared_ptr<office::DocReaderLane> lane{};
};

// Checks the limits, stores the images then the files in list order and prepares their sidecars
// and page images. A failure ends the message with its error; what was stored before stays. The
// file work runs on the blocking pool; the documents are read and scanned pages rendered in reader
// children on the intake's lane (the session's queue), holding no thread while they run. `cancel`
// (the turn's stop) ends a reader child, whose document then counts as one whose text could not be
// read.
boost::asio::awaitable<AppResult<TurnAttachments>> extract_attachment_text(
    base::Executor blocking, AttachmentIntake intake, std::string session_id,
    std::vector<IncomingImage> images, std::vector<IncomingFile> files,
    std::optional<CancelToken> cancel = std::nullopt);

}  // namespace agent::app
