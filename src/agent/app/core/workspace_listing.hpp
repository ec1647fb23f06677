// The records of a workspace directory listing and of a workspace file search.
#pragma once

#include <string>

#include "base/json_fwd.hpp"

namespace agent::app {

// {"name","path","type","is_symlink"}; `path` relative to the workspace root with "/" separators.
struct WorkspaceDirEntry {
  std::string name;
  std::string path;
  std::string type;  // "dir" for a directory that is not a link, otherwise "file"
  bool is_symlink = false;

  bool operator==(const WorkspaceDirEntry&) const = default;
};

// {"name","path","type"}: one result of a file search.
struct WorkspaceFile {
  std::string name;
  std::string path;
  std::string type;  // "dir" or "file"

  bool operator==(const WorkspaceFile&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<WorkspaceDirEntry>);
const base::json::RecordSpec& json_spec(std::type_identity<WorkspaceFile>);

}  // namespace agent::app
