// The request gate of the workbench server: the local-host check every route applies first, the
// token check of the API routes, and the origin check that keeps other web pages off a server
// that runs without a token. Each reads only the request's headers and the fixed server state.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/http_types.hpp"

namespace app::agent_host {

// Bytes 0x20 to 0x7E and TAB only.
bool is_visible_ascii(std::string_view text);

// The first Host header is present, visible ASCII, and "127.0.0.1" or "localhost", alone or with
// ":" and a port number.
bool is_local_host(const net::HttpHeaders& headers);

// In this order, the first rule that admits ends the check: an empty token; the first
// Authorization header exactly "Bearer " and the token; a piece of the first Referer's query (split
// at "&", nothing decoded) exactly "t=" and the token; the first Cookie holding "zelt=" and the
// token anywhere. Headers must be visible ASCII. The request's own query is never consulted.
// Tokens are compared in constant time.
//
// A browser sends the cookie, and a Referer it chose, with requests of any page on 127.0.0.1,
// whatever its port: a request admitted by either must also pass origin_allowed_without_token
// (`port` is the server's own). Only the bearer header, which no other page can set, stands alone.
bool check_workbench_token(std::string_view token, const net::HttpHeaders& headers, std::uint16_t port);

// Whether the request's own query (the part of `target` after "?") holds a piece, split at "&"
// and nothing decoded, exactly "t=" and the token: the address the application opens the page
// with. False for an empty token.
bool query_proves_token(std::string_view token, std::string_view target);

// For a server without a token: true without an Origin header, or when it is the server's own
// origin ("http://127.0.0.1:<port>", "http://localhost:<port>") or the application page's. Any
// other page could otherwise drive the agent with a form post that needs no preflight.
bool origin_allowed_without_token(const net::HttpHeaders& headers, std::uint16_t port);

}  // namespace app::agent_host
