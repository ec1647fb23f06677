// Finding the OAuth authorisation server of an MCP server: the protected-resource metadata and the
// authorisation-server metadata documents, their records, and the well-known URLs they live under.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/mcp/mcp_error.hpp"
#include "base/json_error.hpp"
#include "base/json_fwd.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace agent::mcp {

struct ProtectedResourceMeta {
  std::optional<std::string> resource;
  std::vector<std::string> authorization_servers;
  bool operator==(const ProtectedResourceMeta&) const = default;
};

struct AuthServerMeta {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> resource;  // not read from the document: the discovering caller sets it
  // Not read from the document either: the connector URL discovery was asked about, to which the
  // tokens of a log-in are bound whether or not a resource indicator is sent.
  std::string server_url;
  // Not read from the document: the issuer whose metadata this is (the one it was fetched for),
  // to which a log-in's tokens are bound with the token endpoint.
  std::string issuer;
  bool operator==(const AuthServerMeta&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<ProtectedResourceMeta>);
const base::json::RecordSpec& json_spec(std::type_identity<AuthServerMeta>);

base::JsonResult<ProtectedResourceMeta> decode_protected_resource_meta(std::string_view bytes);
// Besides the record's rules, both endpoints must be absolute https URLs (http only on a loopback
// host), so that no authorisation code or verifier travels in the clear.
base::JsonResult<AuthServerMeta> decode_auth_server_meta(std::string_view bytes);

// Whether `url` may carry OAuth secrets: https, or http to 127.0.0.0/8, ::1 or "localhost".
bool oauth_endpoint_allowed(std::string_view url);

// (scheme "://" host [":" port], path without trailing "/").
std::pair<std::string, std::string> url_origin(const net::Url& url);

// The metadata URLs of an issuer, in the order they are tried; empty for an issuer that is no URL.
std::vector<std::string> auth_server_metadata_urls(std::string_view issuer);

inline constexpr std::chrono::seconds kMetadataTimeout{10};
// The most bytes of an authorisation server's answer (a metadata document, a token) read into
// memory; a longer answer counts as no answer (metadata) or as a failed exchange (token).
inline constexpr std::size_t kAuthAnswerLimit = std::size_t{1} << 20;

// The first candidate that answers 2xx with a document that decodes; nothing otherwise.
boost::asio::awaitable<std::optional<AuthServerMeta>> fetch_auth_server_metadata(
    std::shared_ptr<net::HttpClient> client, std::string issuer,
    std::chrono::milliseconds timeout = kMetadataTimeout);

// The protected resource's metadata, then each listed issuer (the origin when none answers). Found
// through a protected-resource document, the metadata carries the resource (its "resource", else the
// server URL); found through the origin alone it carries none. `server_url` is set either way.
boost::asio::awaitable<std::expected<AuthServerMeta, McpError>> discover_auth_server_metadata(
    std::shared_ptr<net::HttpClient> client, std::string server_url,
    std::chrono::milliseconds timeout = kMetadataTimeout);

}  // namespace agent::mcp
