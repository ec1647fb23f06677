#include "app/llm/gateway_housekeeping.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string_view>

#include "app/llm/model_dir.hpp"
#include "app/state/entity_id.hpp"
#include "base/encoding.hpp"

namespace app::llm {

namespace gateway_housekeeping_detail {

// The most of a process's command line read: the gateway's own is far shorter.
constexpr std::size_t kCommandLineLimit = std::size_t{1} << 20;

std::vector<std::string> command_line(int pid) {
  std::vector<std::string> args;
  auto text = read_file_text("/proc/" + std::to_string(pid) + "/cmdline", kCommandLineLimit);
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// The running gateway of a pid file, taken over, or nothing.
std::optional<state::GatewayChild> take_over(const std::filesystem::path& models_dir,
                                             const std::string& local_id, std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  auto share = read_model_share(models_dir, local_id);
  if (!share) return std::nullopt;
  auto entity = state::parse_entity_id(share->entity_id);
  if (!entity) return std::nullopt;
  // The pidfd first: once it is open, the checks below cannot be about another process that
  // took over the same pid.
  auto process = base::ChildProcess::adopt(static_cast<int>(pid));
  if (!process) return std::nullopt;
  if (!is_gateway_of(static_cast<int>(pid), run_dir(models_dir, local_id))) return std::nullopt;
  auto ended = process->try_wait();
  if (!ended || ended->has_value()) return std::nullopt;
  state::GatewayChild child;
  child.process.emplace(std::move(*process));
  child.entity_key = *entity;
  child.pid = static_cast<std::uint32_t>(pid);
  return child;
}

}  // namespace gateway_housekeeping_detail

bool is_gateway_of(int pid, const std::filesystem::path& run) {
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0 || info.st_uid != ::geteuid())
    return false;
  const auto args = gateway_housekeeping_detail::command_line(pid);
  return args.size() == 4 && args[1] == "serve" && args[2] == "--config" &&
         args[3] == (run / kGatewayConfigName).string();
}

std::vector<AdoptedGateway> sweep_stale_pid_files(const std::filesystem::path& models_dir,
                                                  state::GatewayTable& table) {
  namespace d = gateway_housekeeping_detail;
  std::vector<AdoptedGateway> adopted;
  for (const std::string& id : list_model_ids(models_dir)) {
    if (table.holds(id)) continue;
    const PidFileRead recorded = read_gateway_pid(models_dir, id);
    if (!recorded.pid) continue;
    if (auto child = d::take_over(models_dir, id, *recorded.pid)) {
      adopted.push_back({id, base::hex_encode(child->entity_key)});
      table.running.emplace(id, std::move(*child));
      continue;
    }
    remove_gateway_pid(models_dir, id);
  }
  return adopted;
}

std::vector<std::string> reap_exited_gateways(const std::filesystem::path& models_dir,
                                              state::GatewayTable& table) {
  std::vector<std::string> removed;
  for (auto it = table.running.begin(); it != table.running.end();) {
    bool ended = !it->second.process.has_value();
    if (!ended) {
      auto status = it->second.process->try_wait();
      ended = !status || status->has_value();
    }
    if (!ended) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    it = table.running.erase(it);
    remove_gateway_pid(models_dir, removed.back());
    remove_gateway_seed(models_dir, removed.back());
  }
  return removed;
}

std::vector<std::string> collect_autostart_models(const std::filesystem::path& models_dir,
                                                  const state::GatewayTable& table) {
  std::vector<std::string> ids;
  for (std::string& id : list_model_ids(models_dir)) {
    if (table.holds(id)) continue;
    auto share = read_model_share(models_dir, id);
    if (share && share->autostart && share->has_key) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace app::llm
