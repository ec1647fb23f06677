// Bringing the gateway registry in line with the processes that really run. Each routine is
// called with the registry's lock held (the caller passes the locked table) and does its file
// I/O there; none of them fails: what cannot be listed, read or parsed is passed over.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/state/gateway_registry.hpp"

namespace app::llm {

struct AdoptedGateway {
  std::string local_id;
  std::string entity_id;  // 64 lower-case hexadecimal digits
};

// Pid files of gateways this run does not supervise. A recorded process that still runs, belongs
// to this user and whose command line is "serve --config <the model's run dir>/gateway.toml" is
// taken back into the registry (its pid file stays) and answered; any other pid file whose "pid"
// is a non-negative integer is deleted. Models with a registry entry or a start under way are
// left alone.
std::vector<AdoptedGateway> sweep_stale_pid_files(const std::filesystem::path& models_dir,
                                                  state::GatewayTable& table);

// Removes the entries whose process has ended (or whose state cannot be queried), deleting their
// pid file and seed.hex; the processes are not signalled. Answers the removed local ids.
std::vector<std::string> reap_exited_gateways(const std::filesystem::path& models_dir,
                                              state::GatewayTable& table);

// The models with autostart and hasKey that are neither running nor being started, in listing order.
std::vector<std::string> collect_autostart_models(const std::filesystem::path& models_dir,
                                                  const state::GatewayTable& table);

// Whether `pid` is a live process of this user started as the gateway of the model whose run
// directory is `run`.
bool is_gateway_of(int pid, const std::filesystem::path& run);

}  // namespace app::llm
