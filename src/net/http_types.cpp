#include "net/http_types.hpp"

#include <algorithm>

namespace net {

bool header_name_equals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool announces_body(const HttpHeaders& headers) {
  return headers.find("transfer-encoding").has_value() || headers.find("content-length").value_or("0") != "0";
}

std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
  for (const auto& field : fields_) {
    if (header_name_equals(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

void HttpHeaders::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const HttpHeader& f) { return header_name_equals(f.name, name); });
  fields_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

HttpResponse HttpResponse::text(unsigned status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

HttpResponse HttpResponse::empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

}  // namespace net
