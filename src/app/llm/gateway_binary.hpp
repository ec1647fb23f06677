// Finding the gateway executable, vx-llm-dovureza. The first candidate that exists as a regular
// file (links followed) wins:
//   1. the path in VX_LLM_DOVUREZA;
//   2. the gateway target of this source tree's build, its path fixed when the build was
//      configured;
//   3. vx-llm-dovureza beside the running executable, then in its bin/;
//   4. vx-llm-dovureza in each absolute directory of PATH, in order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace app::llm {

inline constexpr const char* kGatewayProgram = "vx-llm-dovureza";
inline constexpr const char* kGatewayPathVariable = "VX_LLM_DOVUREZA";
inline constexpr const char* kGatewayNotFoundText =
    "找不到 vx-llm-dovureza。请先 cmake --build build --target vx-llm-dovureza，或设置环境变量 "
    "VX_LLM_DOVUREZA";

// Where the search looks; default_gateway_search() reads the environment and this process.
struct GatewaySearch {
  std::optional<std::string> variable;              // VX_LLM_DOVUREZA when set
  std::filesystem::path build_tree;                 // may be empty
  std::optional<std::filesystem::path> executable;  // the running executable
  std::optional<std::string> path;                  // PATH when set
};

GatewaySearch default_gateway_search();

// The executable's path, or kGatewayNotFoundText.
base::Result<std::filesystem::path> find_gateway_binary(const GatewaySearch& search);

}  // namespace app::llm
