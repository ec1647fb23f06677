// The two secrets of a served model, kept only sealed under the vault key: its identity seed
// ("<localId>.seed.enc", made once with the model) and its upstream API key
// ("<localId>.key.enc"). The readers give them back in clear to the gateway start, the grants
// and the chat; the key text never reaches a log or an answer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::llm {

inline constexpr const char* kSeedMissingText = "模型身份种子缺失";
inline constexpr const char* kNoApiKeyText = "未配置 API Key";
inline constexpr const char* kKeyNotUtf8Text = "Key 不是合法 UTF-8";

// Seals `plain` under the vault key into `path` by atomic replace; "加密失败" or the system's text.
base::Status seal_to_file(const crypto::SecretKey& vault_key, const std::filesystem::path& path,
                          base::ByteView plain);

// The model's 32-byte identity seed: "模型身份种子缺失" when its file cannot be read, else the
// opening's own texts ("密文过短", "解密失败（口令错误或数据损坏）", "种子长度异常").
base::Result<crypto::SecretKey> load_model_seed(const std::filesystem::path& models_dir,
                                                const crypto::SecretKey& vault_key,
                                                std::string_view local_id);

// The upstream API key: "未配置 API Key" when its file cannot be read, the opening's texts, or
// "Key 不是合法 UTF-8".
base::Result<std::string> load_model_api_key(const std::filesystem::path& models_dir,
                                             const crypto::SecretKey& vault_key, std::string_view local_id);

}  // namespace app::llm
