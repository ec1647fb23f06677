// Minisign signatures: Ed25519 over the data ("Ed") or over its BLAKE2b-512 digest ("ED"), with
// the global signature over the signature and its trusted comment.
//
// A release's trusted comment is tab-separated "name:value" fields, as minisign writes its own
// ("timestamp:1767225600\tfile:tilvaron\tversion:1.2.0"); the "version" field names the version
// the package is, so that a package cannot be offered as another version than it was signed as.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace app::updater {

// `public_key`: the public key file (comment line and key line), or that file base64-encoded on
// one line, or the key line alone. `signature`: the signature file, or that file base64-encoded.
// Every failure's text names the signature or minisign, so that callers can tell it from other
// installation failures. Answers the verified trusted comment.
base::Result<std::string> minisign_verify(std::string_view public_key, std::string_view signature,
                                          std::string_view data);

// The value of the trusted comment's one "version" field; absent when it has none, or more than one.
std::optional<std::string> trusted_comment_version(std::string_view comment);

// A signed package may be installed only as the version its trusted comment names, and only when
// that version is newer than the running one. The failure texts name the signature.
base::Status check_signed_version(std::string_view comment, std::string_view offered,
                                  std::string_view running);

}  // namespace app::updater
