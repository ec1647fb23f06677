// Moving blob bytes between the page, the local blob cache and the home node: upload of one blob,
// download of one blob as a data URI, and the assembly of a blob sent in parts.
//
// Every blob is checked against its hash before it is cached or answered: the hash the node reports
// for an upload must be the BLAKE3 hash of the bytes sent, and a download must hash to the reference
// asked for. A mismatch answers "内容与哈希不符" and caches nothing, so that no wrong answer can
// stand in for a blob that the cache later serves offline.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/media/media_context.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace app::media {

inline constexpr const char* kBadBase64Prefix = "非法 base64: ";
inline constexpr const char* kHashMismatchText = "内容与哈希不符";
inline constexpr const char* kCacheWriteFailedText = "缓存写入失败";
inline constexpr const char* kNothingToReadText = "没有可读取的内容";
inline constexpr const char* kTooLargeText = "文件超过 50MB";
// The most bytes that one assembled blob may hold.
inline constexpr std::size_t kMaxAssembledBytes = 52'428'800;

// An uploaded blob: its hash (64 lower-case hexadecimal digits) and the node that holds it (64
// lower-case hexadecimal digits, empty when the node named none).
struct UploadedBlob {
  std::string hash;
  std::string home;
};

// blob_put and blob_put_ref: decodes `data_b64` (trimmed, standard Base64 with canonical padding),
// sends it with "blob.put" and caches it under the node's hash.
boost::asio::awaitable<base::Result<UploadedBlob>> upload_blob(const MediaContext& context,
                                                               std::string data_b64, std::string mime);

// blob_get: the cached data URI of `reference`, else the node's blob (from the node named by
// `home_node`, when it names one), cached and read back.
boost::asio::awaitable<base::Result<std::string>> download_blob(const MediaContext& context,
                                                                std::string reference, std::string home_node);

// The bytes of every part in order, each from the cache or else from the node (and then cached).
// Needs the live connection even when every part is cached. At most kMaxAssembledBytes in all.
boost::asio::awaitable<base::Result<base::Bytes>> fetch_blob_parts(const MediaContext& context,
                                                                   std::vector<std::string> references,
                                                                   std::string home_node);

}  // namespace app::media
