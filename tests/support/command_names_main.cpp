// Writes the names the two back ends answer to, as the built code knows them, for the page test
// that checks them against what the pages send: {"workbench": every command of the workbench's
// request decoder, "window": every command of the window's IPC table}, each in table order.
// Usage: tv_command_names <out.json>
#include <cstddef>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/app_request.hpp"
#include "app/ipc/command_table.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tv_command_names <out.json>\n";
    return 2;
  }
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json workbench = nlohmann::json::array();
  for (std::size_t index = 0; index < agent::app::protocol::kAppCommandCount; ++index)
    workbench.push_back(std::string(agent::app::protocol::app_command_name(index)));
  nlohmann::json window = nlohmann::json::array();
  for (const app::ipc::CommandSpec& spec : app::ipc::command_table())
    window.push_back(std::string(spec.name));
  out["workbench"] = std::move(workbench);
  out["window"] = std::move(window);
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.dump(1) << '\n';
  file.close();
  if (!file) {
    std::cerr << "cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
