#include "agent/office/office_file.hpp"

#include <unistd.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "agent/office/doc_read.hpp"
#include "agent/tools/work_dir.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::office::office_file_detail {

// The one counter of temporary names for every office writing tool of the process.
std::atomic<std::uint64_t> g_office_temp_counter{0};

}  // namespace agent::office::office_file_detail

namespace agent::office {

std::filesystem::path office_temp_path(const std::filesystem::path& target) {
  const std::uint64_t n = office_file_detail::g_office_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") name = "file";
  return dir / (".zel-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" + name);
}

std::expected<void, base::ReplaceFailure> write_office_file_atomic(const std::filesystem::path& target,
                                                                   base::ByteView bytes) {
  // Exclusive creation: a name that others placed in the directory (a file, or a link to one
  // elsewhere) is passed over, never opened.
  const base::TempFileNaming naming{[&target] { return office_temp_path(target); }, true};
  return base::replace_file(target, bytes, std::filesystem::perms(0666), naming);
}

ToolOutput office_error_result(std::string message) { return json_error(std::move(message)); }

std::string office_path_text(const std::filesystem::path& path) {
  return base::lossy_utf8(base::as_bytes(path.native()));
}

nlohmann::ordered_json office_writer_parameters(std::string_view extension, std::string_view list_key,
                                                nlohmann::ordered_json item) {
  using Json = nlohmann::ordered_json;
  Json path = Json::object();
  path["type"] = "string";
  path["description"] = "输出（绝对路径或相对工作根/当前目录） " + std::string(extension) + " 路径";
  Json list = Json::object();
  list["type"] = "array";
  list["items"] = std::move(item);
  Json props = Json::object();
  props["path"] = std::move(path);
  props[std::string(list_key)] = std::move(list);
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"path", std::string(list_key)});
  return params;
}

ToolSpec office_writer_spec(std::string name, std::string description, nlohmann::ordered_json parameters) {
  ToolTraits traits;
  traits.path_params = {"path"};
  traits.capability = "fs:write";
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new(std::move(name), std::move(description)), std::move(parameters)),
      std::move(traits));
}

std::expected<OfficeWriterArgs, ToolOutput> office_writer_args(
    std::string_view tool, std::string_view content_key, const nlohmann::ordered_json& args,
    const std::vector<std::filesystem::path>& roots) {
  const std::string prefix = std::string(tool) + ": ";
  const nlohmann::ordered_json* path = nullptr;
  OfficeWriterArgs out;
  if (args.is_object()) {
    if (const auto it = args.find("path"); it != args.end() && it->is_string()) path = &*it;
    if (const auto it = args.find(content_key); it != args.end()) out.content = &*it;
  }
  if (path == nullptr) return std::unexpected(office_error_result(prefix + "'path' is required"));
  if (out.content == nullptr) {
    return std::unexpected(office_error_result(prefix + "'" + std::string(content_key) + "' is required"));
  }
  // The system would stop at a NUL and write where its first part points, while the guards judged
  // the whole text.
  if (path->get_ref<const std::string&>().find('\0') != std::string::npos)
    return std::unexpected(office_error_result(prefix + kNulPathError));
  auto resolved = resolve_doc_path(path->get_ref<const std::string&>(), roots);
  if (!resolved) return std::unexpected(office_error_result(prefix + resolved.error().text()));
  out.target = std::move(*resolved);
  return out;
}

}  // namespace agent::office
