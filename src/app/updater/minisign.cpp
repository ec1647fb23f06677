#include "app/updater/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/updater/update_manifest.hpp"

namespace app::updater {
namespace minisign_detail {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr const char* kFailurePrefix = "minisign signature check failed: ";

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A file given as itself or base64-encoded on one line.
std::string file_text(std::string_view given) {
  if (given.starts_with(kUntrusted)) return std::string(given);
  if (auto decoded = from_base64(given)) {
    std::string text(decoded->begin(), decoded->end());
    if (text.starts_with(kUntrusted)) return text;
  }
  return std::string(given);
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

std::optional<PublicKey> parse_public_key(std::string_view given) {
  const std::string text = file_text(given);
  std::string_view key_line = text;
  if (text.starts_with(kUntrusted)) {
    const auto lines = lines_of(text);
    if (lines.size() < 2) return std::nullopt;
    key_line = lines[1];
  }
  auto raw = from_base64(key_line);
  if (!raw || raw->size() != kPublicKeyBytes || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey out;
  std::copy_n(raw->begin() + 2, kKeyIdBytes, out.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, out.key.size(), out.key.begin());
  return out;
}

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::vector<unsigned char> global_signature;
};

std::optional<Signature> parse_signature(std::string_view given) {
  const std::string text = file_text(given);
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::nullopt;
  auto raw = from_base64(lines[1]);
  if (!raw || raw->size() != kSignatureBytes || (*raw)[0] != 'E') return std::nullopt;
  Signature out;
  if ((*raw)[1] == 'D') {
    out.prehashed = true;
  } else if ((*raw)[1] != 'd') {
    return std::nullopt;
  }
  std::copy_n(raw->begin() + 2, kKeyIdBytes, out.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, out.signature.size(), out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
  out.global_signature = std::move(*global);
  return out;
}

std::vector<std::string_view> split_fields(std::string_view comment) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto tab = comment.find('\t');
    out.push_back(comment.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    comment.remove_prefix(tab + 1);
  }
}

std::string key_id_hex(const std::array<unsigned char, kKeyIdBytes>& id) {
  // Written as minisign shows it: the little-endian number in upper-case hexadecimal.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = kKeyIdBytes; i-- > 0;) {
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 15];
  }
  return out;
}

}  // namespace minisign_detail

base::Result<std::string> minisign_verify(std::string_view public_key, std::string_view signature,
                                          std::string_view data) {
  namespace d = minisign_detail;
  if (sodium_init() < 0)
    return base::fail(std::string(minisign_detail::kFailurePrefix) + "the signature library cannot start");
  auto key = d::parse_public_key(public_key);
  if (!key)
    return base::fail(std::string(minisign_detail::kFailurePrefix) + "the public key (公钥) cannot be read");
  auto sig = d::parse_signature(signature);
  if (!sig)
    return base::fail(std::string(minisign_detail::kFailurePrefix) + "the package signature cannot be read");
  if (sig->key_id != key->key_id)
    return base::fail(std::string(minisign_detail::kFailurePrefix) +
                      "the package signature was made with another key (key id " +
                      d::key_id_hex(sig->key_id) + ", expected " + d::key_id_hex(key->key_id) + ")");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  if (sig->prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    verified =
        crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data());
  } else {
    verified = crypto_sign_verify_detached(sig->signature.data(), bytes, data.size(), key->key.data());
  }
  if (verified != 0)
    return base::fail(std::string(minisign_detail::kFailurePrefix) +
                      "the package signature does not match its content");
  std::vector<unsigned char> global_message(sig->signature.begin(), sig->signature.end());
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                  key->key.data()) != 0)
    return base::fail(std::string(minisign_detail::kFailurePrefix) +
                      "the signature of the trusted comment does not match");
  return std::move(sig->trusted_comment);
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> out;
  for (auto field : minisign_detail::split_fields(comment)) {
    if (!field.starts_with(kField)) continue;
    if (out) return std::nullopt;
    out = std::string(field.substr(kField.size()));
  }
  return out;
}

base::Status check_signed_version(std::string_view comment, std::string_view offered,
                                  std::string_view running) {
  const std::string prefix = minisign_detail::kFailurePrefix;
  auto signed_version = trusted_comment_version(comment);
  if (!signed_version || signed_version->empty())
    return base::fail(prefix + "the signed trusted comment names no version");
  const auto bare = [](std::string_view v) { return v.starts_with('v') ? v.substr(1) : v; };
  if (bare(*signed_version) != bare(offered))
    return base::fail(prefix + "the package is signed as version " + *signed_version +
                      ", not as the offered " + std::string(offered));
  if (compare_versions(*signed_version, running).value_or(0) <= 0)
    return base::fail(prefix + "the signed version " + *signed_version + " is not newer than the running " +
                      std::string(running));
  return {};
}

}  // namespace app::updater
