/*
 * Maps workspace entries to and from JSON text through one field table, which the single-entry
 * reader, the list reader and the list writer share. Reading hands the text straight to the
 * parser. Writing checks the paths first and encodes afterwards, so a bad path gives an error and
 * no partial text.
 */
#include "agent/app/workspaces/workspace_entry.hpp"

#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<WorkspaceEntry>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes this initialisation thread-safe.
  static const json::RecordSpec spec =
      json::record<WorkspaceEntry>("WorkspaceEntry",
                                   {
                                       json::field("id", &WorkspaceEntry::id),
                                       json::field("name", &WorkspaceEntry::name),
                                       json::field("path", &WorkspaceEntry::path),
                                       json::flatten(&WorkspaceEntry::kind),
                                       json::field("created_at", &WorkspaceEntry::created_at),
                                       json::field("last_selected_at", &WorkspaceEntry::last_selected_at),
                                   })
          .no_array_form();
  return spec;
}

base::JsonResult<WorkspaceEntry> read_workspace_entry(std::string_view text) {
  return json::parse_text<WorkspaceEntry>(text);
}

base::JsonResult<std::vector<WorkspaceEntry>> read_workspace_list(std::string_view text) {
  return json::parse_text<std::vector<WorkspaceEntry>>(text);
}

base::Result<std::string> write_workspace_list(const std::vector<WorkspaceEntry>& entries,
                                               base::JsonLayout layout) {
  for (const auto& entry : entries) {
    // One bad path refuses the whole list, even when the other entries could be written.
    if (!base::is_valid_utf8(entry.path)) return base::fail("path contains invalid UTF-8 characters");
  }
  return json::encode(entries, layout);
}

}  // namespace agent::app
