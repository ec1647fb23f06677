// Where the attachments of agent sessions live below the agent data directory R:
//   R/data/attachments/_staging/       uploads of the workbench, named <hash16>.<category>
//   R/data/attachments/<session id>/   a session's attachments <hash16>.<ext>, text sidecars
//                                      <hash16>.txt and page images <hash16>_p<n>.png
// Staging an upload, checking the paths a client names, reading one incoming item, storing bytes
// in a session's directory and the start-up clean-up. Every stored file is replaced atomically, so
// a name that a session's log refers to holds either nothing or whole content.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/app/sessions/session_store.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"

namespace agent::app {

// One image or file: 20 MiB; exactly that much passes.
inline constexpr std::uint64_t kAttachmentItemLimit = 20'971'520;
inline constexpr std::uint64_t kAttachmentItemLimitMb = 20;
// Staged uploads older than this are removed by the clean-up.
inline constexpr std::chrono::seconds kStagingMaxAge{86'400};

inline constexpr std::string_view kStagingPrefix = "attachments/_staging/";

// The failure of every operation here when the application has no data directory.
AppError no_data_root_error();

// R/data/attachments.
std::filesystem::path attachments_root(const std::filesystem::path& root);

// An upload written to the staging directory under its content name (UploadStaging): the same
// bytes and extension give the same path.
struct StagedUpload {
  std::string path;  // "attachments/_staging/<hash16>.<extension>", relative to R/data
  std::uint64_t size = 0;
};

// A path a client named: an absolute path unchanged (a file the user picked), or a relative one
// below "attachments/_staging/" joined to `base` (R/data). Anything with ".." is refused.
AppResult<std::filesystem::path> check_staging_path(const std::filesystem::path& base, std::string_view path);

// R/data/attachments/<session id>; not created here.
AppResult<std::filesystem::path> session_attachment_dir(const std::optional<std::filesystem::path>& root,
                                                        std::string_view session_id);

// The bytes of one incoming item: its inline base64 when that is not blank, else the file its
// path names. No size check for inline data; a file above 20 MiB is refused before it is read.
// Blocks on the file system.
AppResult<base::Bytes> load_attachment_bytes(const std::optional<std::filesystem::path>& root,
                                             std::optional<std::string_view> data_base64,
                                             std::optional<std::string_view> path);

// load_attachment_bytes on the blocking pool.
boost::asio::awaitable<AppResult<base::Bytes>> resolve_attachment_item(
    base::Executor blocking, std::optional<std::filesystem::path> root,
    std::optional<std::string> data_base64, std::optional<std::string> path);

struct StoredAttachment {
  std::string path;                // "attachments/<session id>/<hash16>.<extension>"
  std::filesystem::path absolute;  // the written file
};

// Writes the bytes to `dir` as <hash16>.<extension>, replacing a file of that name.
AppResult<StoredAttachment> store_session_attachment(const std::filesystem::path& dir,
                                                     std::string_view session_id, base::ByteView bytes,
                                                     std::string_view extension);

// The whole file, or the system's error text. Blocks.
std::expected<base::Bytes, std::string> read_attachment_file(const std::filesystem::path& path);

// The ids of the stored sessions.
std::unordered_set<std::string> stored_session_ids(const std::vector<SessionMeta>& sessions);

// Removes staged files last written more than a day ago and every directory under
// R/data/attachments (other than "_staging") whose name is no listed session's id. Reports nothing.
// May run beside sends: the folders are listed before the sessions.
void sweep_attachment_orphans(const std::optional<std::filesystem::path>& root, SessionStore& store);

}  // namespace agent::app
