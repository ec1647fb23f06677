// Creating and changing served models: llm_model_upsert stores the page's record (a new model
// gets its local id and its own mesh identity, whose seed is sealed under the vault key), and
// llm_model_set_key seals the upstream API key or removes it. Both are synchronous commands and
// do blocking file I/O; every failure is a text for the page.
#pragma once

#include <string_view>

#include "app/llm/model_share.hpp"
#include "app/llm/share_services.hpp"
#include "base/result.hpp"

namespace app::llm {

inline constexpr const char* kModelNameRequiredText = "须填写上游模型名（如 gpt-4o）";
inline constexpr const char* kSeedLostText = "模型种子丢失，请删除后重建";

// Answers the record as stored (hasKey from the key file, online false, pid null).
base::Result<ModelShare> upsert_model_share(const ShareServices& services, ModelShare share);

// A key that is blank after trimming removes the key file.
base::Status set_model_api_key(const ShareServices& services, std::string_view local_id,
                               std::string_view api_key);

}  // namespace app::llm
