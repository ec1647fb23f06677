// The legacy sources of one model configuration: the older model.json and the environment, and
// the display form of an API key.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/chat_model.hpp"

namespace agent {

// DeepSeek's public API address, the endpoint of a legacy configuration that names none.
inline constexpr std::string_view kLegacyDefaultBaseUrl = "https://api.deepseek.com";
inline constexpr std::string_view kModelFileName = "model.json";

// The configuration described by the text of model.json, read member by member; none when the
// text is no JSON or names neither a key nor a base URL.
std::optional<ModelProviderConfig> parse_model_file(std::string_view text);
// model.json in `dir` when it gives a configuration, else the environment's.
std::optional<ModelProviderConfig> load_legacy_model_config(const std::filesystem::path& dir);

// The trimmed value of the first variable that is set, valid UTF-8 and not blank.
std::optional<std::string> first_env_value(std::initializer_list<const char*> names);
std::optional<ModelProviderConfig> model_config_from_env();

// "*" per byte for a key of at most 8 bytes (at least one), else "sk-..." and its last four
// characters.
std::string mask_api_key(const ModelProviderConfig& config);

}  // namespace agent
