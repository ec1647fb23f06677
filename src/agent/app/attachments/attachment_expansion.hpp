// Attachments as the model sees them. A session's log records a user message's attachments only
// as references; before every model request each user message gets the text of its files (from
// their sidecars, or a note where there is none), the page images of its scanned PDFs and its own
// images when the active model accepts images, else a note that they were left out. Reads the
// stored files anew on every call and writes nothing back to the log.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/render.hpp"
#include "agent/office/doc_reader.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"

namespace agent::app {

// A rendered page image of a scanned PDF: <stem>_p<page>.png.
struct PageImage {
  std::uint32_t page = 0;
  std::filesystem::path path;
};

// The entries of `dir` named <stem>_p<n>.png, n an unsigned 32-bit decimal number (a leading '+'
// is accepted), sorted by n. A directory that cannot be listed gives none.
std::vector<PageImage> list_page_images(const std::filesystem::path& dir, std::string_view stem);

// The contents of the page images in their order; a file that cannot be read is left out.
std::vector<base::Bytes> read_page_images(const std::vector<PageImage>& pages);

// True when a user message of `messages` still names files or images, that is when expanding them
// would change anything.
bool messages_carry_attachments(const std::vector<RequestMessage>& messages);

// The loader's task: without a data directory, or without a message that carries attachments, the
// messages stay as they are; otherwise asks once whether the active model accepts images and
// expands every user message in place (see the file comment; the messages stay unchanged for an
// illegal session id), the file work on the blocking pool; a missing sidecar's document is read in
// a reader child on `lane` (the session's queue; none: a lane of the call's own), holding no
// thread. The messages must outlive the awaited task.
boost::asio::awaitable<void> attachment_content_for_model(
    base::Executor blocking, std::optional<std::filesystem::path> root, std::string session_id,
    std::vector<RequestMessage>& messages, std::function<bool()> accepts_images,
    office::DocReaderLimits reader = {}, std::shared_ptr<office::DocReaderLane> lane = nullptr);

}  // namespace agent::app
