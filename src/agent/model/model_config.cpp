#include "agent/model/model_config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agent/model/model_files.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace agent {
namespace model_config_detail {

constexpr float kDefaultTemperature = 0.2f;
constexpr std::uint64_t kDefaultTimeoutMs = 60000;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string strip_trailing_slashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// A temperature that is not finite (or beyond a 32-bit float) has no stored form: the default.
float finite_temperature(double value) {
  const auto f = static_cast<float>(value);
  return std::isfinite(f) ? f : kDefaultTemperature;
}

// An optional "+" and then only digits, fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal floating-point number: optional sign, digits with optional fraction and exponent; the
// words "inf", "infinity" and "nan" read too (and are then replaced by the default).
std::optional<double> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    if (res.ec == std::errc::result_out_of_range && res.ptr == s.data() + s.size())
      return s.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
    return std::nullopt;
  }
  return v;
}

}  // namespace model_config_detail

namespace mcd = model_config_detail;

std::optional<ModelProviderConfig> parse_model_file(std::string_view text) {
  base::JsonReader reader(text);
  auto parsed = base::decode_json_value(reader);
  if (!parsed || !reader.finish()) return std::nullopt;
  const base::Json& root = *parsed;
  auto member = [&](const char* name) -> const base::Json* {
    if (!root.is_object()) return nullptr;
    auto it = root.find(name);
    return it == root.end() ? nullptr : &*it;
  };
  auto trimmed_string = [&](const char* name) -> std::string {
    const auto* m = member(name);
    if (!m || !m->is_string()) return {};
    return std::string(mcd::trim(m->get_ref<const std::string&>()));
  };

  ModelProviderConfig c;
  c.api_key = trimmed_string("api_key");
  std::string base_url = trimmed_string("base_url");
  if (base_url.empty()) {
    if (c.api_key.empty()) return std::nullopt;
    base_url = std::string(kLegacyDefaultBaseUrl);
  }
  c.base_url = mcd::strip_trailing_slashes(std::move(base_url));
  c.model = trimmed_string("model");
  if (c.model.empty()) c.model = "deepseek-v4-flash";
  if (const auto* t = member("temperature"); t && t->is_number())
    c.temperature = mcd::finite_temperature(t->get<double>());
  if (const auto* t = member("timeout_ms");
      t && (t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() >= 0)))
    c.timeout_ms = t->get<std::uint64_t>();
  return c;
}

std::optional<ModelProviderConfig> load_legacy_model_config(const std::filesystem::path& dir) {
  if (const auto text = read_legacy_model_text(dir))
    if (auto c = parse_model_file(*text)) return c;
  return model_config_from_env();
}

std::optional<std::string> first_env_value(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (!value) continue;
    const std::string_view v(value);
    if (!base::is_valid_utf8(v)) continue;
    const auto t = mcd::trim(v);
    if (t.empty()) continue;
    return std::string(t);
  }
  return std::nullopt;
}

std::optional<ModelProviderConfig> model_config_from_env() {
  auto key = first_env_value({"ZEL_AGENT_MODEL_API_KEY", "ZEL_AI_API_KEY", "DEEPSEEK_API_KEY"});
  auto base_url = first_env_value({"ZEL_AGENT_MODEL_BASE_URL", "ZEL_AI_BASE_URL"});
  if (!key && !base_url) return std::nullopt;
  ModelProviderConfig c;
  c.api_key = key.value_or("");
  c.base_url = mcd::strip_trailing_slashes(base_url.value_or(std::string(kLegacyDefaultBaseUrl)));
  c.model = first_env_value({"ZEL_AGENT_MODEL", "ZEL_AI_MODEL"}).value_or("deepseek-chat");
  if (auto t = first_env_value({"ZEL_AGENT_MODEL_TEMPERATURE"}))
    if (auto d = mcd::parse_decimal(*t)) c.temperature = mcd::finite_temperature(*d);
  if (auto t = first_env_value({"ZEL_AGENT_MODEL_TIMEOUT_MS"}))
    c.timeout_ms = mcd::parse_unsigned(*t).value_or(mcd::kDefaultTimeoutMs);
  return c;
}

std::string mask_api_key(const ModelProviderConfig& config) {
  const std::string& key = config.api_key;
  if (key.size() <= 8) return std::string(std::max<std::size_t>(key.size(), 1), '*');
  // The last four characters: step back over four UTF-8 lead bytes.
  std::size_t start = key.size();
  for (int chars = 0; chars < 4 && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++chars;
  }
  return "sk-..." + key.substr(start);
}

}  // namespace agent
