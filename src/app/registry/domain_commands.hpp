// The registry's domains for the account screen: the catalogue of domains open for accounts,
// and the classification of what the user typed as a domain (empty, exact, list, partial,
// unknown, disabled).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::registry {

inline constexpr std::size_t kMaxSuggestions = 8;

// account_domains: the catalogue's JSON value unchanged, or the registry client's error text.
boost::asio::awaitable<base::Result<base::Json>> account_domains(boost::asio::any_io_executor blocking,
                                                                 std::string registry);

// account_suggest: {ok, items, status} (or {ok, status, items} when built from a resolve
// answer); an error only when the catalogue and the resolve both fail for another reason than
// an unknown or disabled domain.
boost::asio::awaitable<base::Result<base::Json>> domain_suggestions(boost::asio::any_io_executor blocking,
                                                                    std::string query, std::string registry);

}  // namespace app::registry
