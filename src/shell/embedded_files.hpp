// The page's files, compiled into the executable compressed with Brotli, and how a
// request path of the app scheme finds one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct EmbeddedFile {
  std::string_view key;                  // "/index.html", "/js/main.js"
  std::span<const std::uint8_t> stored;  // Brotli-compressed bytes
};

struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
  // CSP hash sources ('sha256-…') of every script file, sorted.
  std::span<const std::string_view> script_hashes;
};

// The content-security policy of the page, before the script hashes are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-eval' "
    "http://127.0.0.1:* http://localhost:*; connect-src 'self' http://127.0.0.1:* http://localhost:* "
    "ws://127.0.0.1:* ws://localhost:*; img-src 'self' data: blob: http://127.0.0.1:* http://localhost:*; "
    "media-src 'self' data: blob: http://127.0.0.1:* http://localhost:*; frame-src 'self' "
    "http://127.0.0.1:* http://localhost:*";

struct ServedAsset {
  std::string key;  // the file that answered
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> csp;  // for HTML pages only
};

// The decompressed bytes of one file, or nothing when absent or damaged.
std::optional<std::vector<std::uint8_t>> embedded_get(const EmbeddedAssets& assets, std::string_view key);

// Percent-decodes a request path; invalid UTF-8 in the result becomes U+FFFD.
std::string decode_request_path(std::string_view path);

// The key that answers a request path: the path, then with ".html", then with
// "/index.html", then "/index.html"; nothing when even that is missing.
std::optional<std::string> resolve_asset_key(const EmbeddedAssets& assets, std::string_view request_path);

// The policy with `hashes` appended to script-src.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes);

std::string content_type_for(std::string_view key);

// Everything the app scheme answers for one request path.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

}  // namespace shell
