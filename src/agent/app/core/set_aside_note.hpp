// The member a list's reply carries when its stored file did not load and was set aside, so that
// the list the user sees says why it starts over: "setAside": {"file", "keptAs"?, "keepAs"?}; or,
// when the file repeated ids and only the first entry of each is listed, "repeated" too (the ids)
// with the copy of the whole file as "keptAs".
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "base/settings_name.hpp"

namespace agent::app {

inline constexpr const char* kSetAsideMember = "setAside";

inline base::Json set_aside_json(const base::SetAsideFile& aside) {
  base::Json note = base::Json::object();
  note["file"] = aside.file;
  if (!aside.kept_as.empty()) note["keptAs"] = aside.kept_as;
  if (!aside.keep_as.empty()) note["keepAs"] = aside.keep_as;
  if (!aside.repeated.empty()) note["repeated"] = aside.repeated;
  return note;
}

// Puts the note into `reply` (an object) when there is one.
inline void add_set_aside_note(base::Json& reply, const std::optional<base::SetAsideFile>& aside) {
  if (aside && reply.is_object()) reply[kSetAsideMember] = set_aside_json(*aside);
}

}  // namespace agent::app
