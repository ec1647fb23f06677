/*
 * Describes the two workspace listing records to the JSON record layer, pairing each JSON member
 * name with the struct field that holds it.
 */
#include "agent/app/core/workspace_listing.hpp"

#include "base/json_record.hpp"

namespace agent::app {

namespace json = base::json;

// The type_identity argument carries no data and only selects the overload for the record type.
// The spec is built on the first call, and the returned reference stays valid because the static
// outlives it.
const json::RecordSpec& json_spec(std::type_identity<WorkspaceDirEntry>) {
  static const json::RecordSpec spec = json::record<WorkspaceDirEntry>(
      "WorkspaceDirEntry", {
                               json::field("name", &WorkspaceDirEntry::name),
                               json::field("path", &WorkspaceDirEntry::path),
                               json::field("type", &WorkspaceDirEntry::type),
                               json::field("is_symlink", &WorkspaceDirEntry::is_symlink),
                           });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<WorkspaceFile>) {
  static const json::RecordSpec spec =
      json::record<WorkspaceFile>("WorkspaceFile", {
                                                       json::field("name", &WorkspaceFile::name),
                                                       json::field("path", &WorkspaceFile::path),
                                                       json::field("type", &WorkspaceFile::type),
                                                   });
  // Unlike the directory entry, this record has no "is_symlink" member.
  return spec;
}

}  // namespace agent::app
