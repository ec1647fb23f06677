#include "net/openssl_errors.hpp"

#include <openssl/err.h>

#include <cstdio>

namespace net {

namespace openssl_errors_detail {

constexpr unsigned long kSystemFlag = 0x80000000UL;
constexpr unsigned long kLibrarySystem = 2;

std::string render_entry(const OpenSslErrorEntry& e) {
  const bool system = (e.code & kSystemFlag) != 0;
  char code[16];
  std::snprintf(code, sizeof code, "%08lX", e.code & 0xFFFFFFFFUL);
  std::string out = "error:";
  out += code;
  out += ':';
  if (const char* lib = ERR_lib_error_string(e.code); lib != nullptr) {
    out += lib;
  } else {
    const unsigned long number = system ? kLibrarySystem : (e.code >> 23) & 0xFFUL;
    out += "lib(" + std::to_string(number) + ")";
  }
  out += ':';
  out += e.func ? *e.func : std::string("func(0)");
  out += ':';
  if (const char* reason = ERR_reason_error_string(e.code); reason != nullptr) {
    out += reason;
  } else {
    const unsigned long number = system ? (e.code & 0x7FFFFFFFUL) : (e.code & 0x7FFFFFUL);
    out += "reason(" + std::to_string(number) + ")";
  }
  out += ':';
  out += e.file;
  out += ':';
  out += std::to_string(e.line);
  out += ':';
  if (e.data) out += *e.data;
  return out;
}

}  // namespace openssl_errors_detail

std::vector<OpenSslErrorEntry> take_openssl_errors() {
  std::vector<OpenSslErrorEntry> out;
  for (;;) {
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags);
    if (code == 0) break;
    OpenSslErrorEntry entry;
    entry.code = code;
    if (func != nullptr && *func != '\0') entry.func = func;
    entry.file = file != nullptr ? file : "";
    entry.line = line;
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) entry.data = data;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string render_openssl_errors(const std::vector<OpenSslErrorEntry>& errors) {
  if (errors.empty()) return "OpenSSL error";
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += ", ";
    out += openssl_errors_detail::render_entry(e);
  }
  return out;
}

std::string format_system_ca_error(std::vector<OpenSslErrorEntry> errors) {
  return kSystemCaPrefix + render_openssl_errors(errors);
}

std::string format_builtin_ca_error(std::vector<OpenSslErrorEntry> errors) {
  return kBuiltinCaPrefix + render_openssl_errors(errors);
}

}  // namespace net
