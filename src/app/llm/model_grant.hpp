// Model-use grants: a grant signed by the served model's own identity (its sealed seed) that
// lets one consumer key call "model.infer" on "model.llm", with or without an expiry time.
// Nothing is stored; every call signs a fresh grant.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/llm/share_services.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::llm {

inline constexpr const char* kGrantAction = "model.infer";
inline constexpr const char* kGrantResource = "model.llm";
inline constexpr std::uint64_t kSecondsPerDay = 86400;

// now + days × 86400 in whole seconds, saturating; 0 (no expiry) for days ≤ 0.
std::uint64_t grant_expiry(std::uint64_t now_seconds, std::int64_t days);

// {grantB64, issuer, audience, action, resource, expires, displayName}.
base::Result<base::Json> issue_model_grant(const ShareServices& services, std::string_view local_id,
                                           std::string_view audience, std::int64_t days);

}  // namespace app::llm
