// OpenSSL's per-thread error queue as a list of entries, and its rendering as one text: the CA
// loading failures of the exact-bytes TLS client and its handshake errors are reported this way.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace net {

struct OpenSslErrorEntry {
  unsigned long code = 0;           // the packed error code
  std::optional<std::string> func;  // the function that recorded it, when known
  std::string file;
  int line = 0;
  std::optional<std::string> data;  // the additional text, when there is one
};

// Empties the calling thread's queue into a list, earliest entry first.
std::vector<OpenSslErrorEntry> take_openssl_errors();

// "OpenSSL error" for an empty list; else each entry as
// "error:<8 hex>:<library>:<function>:<reason>:<file>:<line>:<data>", joined by ", ".
std::string render_openssl_errors(const std::vector<OpenSslErrorEntry>& errors);

inline constexpr const char* kSystemCaPrefix = "无法加载系统证书: ";
inline constexpr const char* kBuiltinCaPrefix = "内置 CA 证书解析失败: ";

// The texts of a failed load of the system CA file and of the built-in root bundle.
std::string format_system_ca_error(std::vector<OpenSslErrorEntry> errors);
std::string format_builtin_ca_error(std::vector<OpenSslErrorEntry> errors);

}  // namespace net
