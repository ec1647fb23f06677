// The migration string: a pairing request the user carries by copy and paste, "vxpair1:" and the
// ticket's JSON in base64url without padding.
#pragma once

#include <string>
#include <string_view>

#include "app/pairing/pair_records.hpp"
#include "base/result.hpp"

namespace app::pairing {

inline constexpr std::string_view kMigrationPrefix = "vxpair1:";
inline constexpr const char* kNotMigrationStringText = "不是迁移串";
inline constexpr const char* kMigrationFormatText = "迁移串格式错误";

base::Result<std::string> build_migration_string(const Ticket& ticket);

// White space around the string and after the prefix is allowed. A missing prefix (it is
// case-sensitive) gives "不是迁移串"; bad base64url or ticket JSON "迁移串格式错误".
base::Result<Ticket> parse_migration_string(std::string_view text);

}  // namespace app::pairing
