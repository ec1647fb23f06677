// The expert package: the exchange form that carries one expert between installations,
// {"format": "zel-expert-bundle/1", "type": "expert", "profile": the whole profile, "files": {...}},
// and the skills a package carries under "skills/<name>/<path>" keys of its files. Everything here
// works on the user experts directory, never on a workspace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/expert_registry.hpp"

namespace agent::app {

inline constexpr std::size_t kMaxExpertPackageBytes = 2 * 1024 * 1024;

struct ImportedExpert {
  std::string id;
  std::vector<std::string> notes;
};

// The package of the user-level expert `id`, with an empty "files" object; not_found "专家 '<id>'"
// when there is none, or the lookup's error.
AppResult<Json> export_expert_bundle(const ExpertRegistry& registry, std::string_view id);

// Writes the package's expert into the user experts directory. Refuses a package of another format
// or type, one over 2 MiB as compact JSON, a profile that does not read, and (unless `overwrite`) an
// id that is stored already ("DUPLICATE:<id>"). The package's files are not written here.
AppResult<ImportedExpert> import_expert_bundle(const ExpertRegistry& registry, const Json& package,
                                               bool overwrite);

// Writes the skills carried by `files` into `<root>/<id>/skills/<dir>/`, one directory per skill name
// (the name through expert_skill_dir_name), replacing a directory of that name; other keys are
// ignored and no key is answered 0. Every counted key and value is checked before anything on disk
// changes: an empty skill name, two names that share one directory, a relative path that the entry
// path check refuses and a value that is not a string are refused, and a refused package leaves the
// bundle as it was. Answers the number of skills written.
AppResult<std::size_t> install_expert_bundle_files(const ExpertRegistry& registry, std::string_view id,
                                                   const Json& files);

}  // namespace agent::app
