#include "app/llm/gateway_state.hpp"

#include <nlohmann/json.hpp>

#include "app/llm/model_dir.hpp"
#include "base/json_reader.hpp"
#include "base/stored_file.hpp"

namespace app::llm {

namespace gateway_state_detail {

// The file is a few dozen bytes; anything much larger is not the gateway's.
constexpr std::size_t kStateFileLimit = 64 * 1024;

}  // namespace gateway_state_detail

GatewayState read_gateway_state(const std::filesystem::path& models_dir, std::string_view local_id) {
  namespace d = gateway_state_detail;
  GatewayState out;
  auto text = base::read_stored_file(run_dir(models_dir, local_id) / kGatewayStateName, d::kStateFileLimit);
  if (!text || !*text) return out;
  auto value = base::parse_json_text(**text, base::decode_json_value);
  if (!value || !value->is_object()) return out;
  const auto state = value->find("state");
  const auto error = value->find("error");
  out.serving = state != value->end() && *state == "serving";
  if (!out.serving && error != value->end() && error->is_string() && !error->get<std::string>().empty()) {
    out.error = error->get<std::string>();
  }
  if (const auto upstream = value->find("upstream_error"); upstream != value->end() && upstream->is_string())
    out.upstream_error = upstream->get<std::string>();
  return out;
}

}  // namespace app::llm
