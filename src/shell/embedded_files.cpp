#include "shell/embedded_files.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>

#include "base/log.hpp"

namespace shell {
namespace embedded_files_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::assets"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const EmbeddedFile* find(const EmbeddedAssets& assets, std::string_view key) {
  for (const auto& file : assets.files) {
    if (file.key == key) return &file;
  }
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace embedded_files_detail

namespace efd = embedded_files_detail;

std::optional<std::vector<std::uint8_t>> embedded_get(const EmbeddedAssets& assets, std::string_view key) {
  const EmbeddedFile* file = efd::find(assets, key);
  if (file == nullptr) return std::nullopt;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(file->stored.size());
  std::size_t available_in = file->stored.size();
  const std::uint8_t* next_in = file->stored.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t chunk[16384];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    efd::kLog.error("embedded file does not decompress", {{"key", key}});
    return std::nullopt;
  }
  return out;
}

std::string decode_request_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = efd::hex_value(path[i + 1]);
      int lo = efd::hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += path[i];
  }
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::optional<std::string> resolve_asset_key(const EmbeddedAssets& assets, std::string_view request_path) {
  std::string_view trimmed = request_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = decode_request_path(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    if (efd::find(assets, key) != nullptr) return key;
  }
  return std::nullopt;
}

std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    out += directive;
    std::string_view name = directive;
    while (name.starts_with(' ')) name.remove_prefix(1);
    if (name.starts_with("script-src ") || name == "script-src") {
      for (auto hash : hashes) {
        out += ' ';
        out += hash;
      }
    }
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  struct Entry {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},     {".webp", "image/webp"},
      {".woff2", "font/woff2"},      {".txt", "text/plain"},     {".wasm", "application/wasm"},
  };
  for (const auto& entry : kTypes) {
    if (efd::ends_with(key, entry.suffix)) return std::string(entry.type);
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  auto key = resolve_asset_key(assets, request_path);
  if (!key) {
    efd::kLog.warn("no embedded file for request", {{"path", request_path}});
    return std::nullopt;
  }
  auto body = embedded_get(assets, *key);
  if (!body) return std::nullopt;
  ServedAsset out;
  out.key = *key;
  out.content_type = content_type_for(*key);
  if (key->ends_with(".html")) {
    gchar* valid =
        g_utf8_make_valid(reinterpret_cast<const char*>(body->data()), static_cast<gssize>(body->size()));
    std::string text(valid);
    g_free(valid);
    body->assign(text.begin(), text.end());
    out.csp = policy_with_hashes(kContentSecurityPolicy, assets.script_hashes);
  }
  out.body = std::move(*body);
  return out;
}

}  // namespace shell
