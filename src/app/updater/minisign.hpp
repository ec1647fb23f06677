// Minisign signatures: Ed25519 over the data ("Ed") or over its BLAKE2b-512 digest ("ED"), with
// the global signature over the signature and its trusted comment.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace app::updater {

// `public_key`: the public key file (comment line and key line), or that file base64-encoded on
// one line, or the key line alone. `signature`: the signature file, or that file base64-encoded.
// Every failure's text names the signature or minisign, so that callers can tell it from other
// installation failures.
base::Status minisign_verify(std::string_view public_key, std::string_view signature, std::string_view data);

}  // namespace app::updater
