/*
 * Turns the text of gateway.toml into a checked GatewayConfig, and loads the two secrets kept
 * outside it: the seed from a file and the upstream key from an environment variable. Parsing
 * reads one member at a time through small typed helpers and stops at the first error, whose text
 * names the member. Checks that span several members run only after those members are stored. The
 * loaders read files under a size limit and report read failures as Io, while bad content is
 * InvalidInput.
 */
#include "gateway/gateway_config.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "base/encoding.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "mesh_client/text_rules.hpp"
#include "p2p/node_address.hpp"

namespace gateway {

namespace gateway_config_detail {

// The read has two layers: an error, or success with nothing in it when there is no file. The
// second is turned into the system's ENOENT text, so callers handle a single kind of failure.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  auto read = base::read_stored_file(path, limit);
  if (!read) return std::unexpected(std::move(read.error().message));
  if (!*read) return std::unexpected(base::os_error_text(ENOENT));
  return std::move(**read);
}

std::string where(std::string_view key) { return "gateway.toml: `" + std::string(key) + "`"; }

// A string member: absent gives nothing, any other type fails.
base::Result<std::optional<std::string>> text(const toml::table& table, std::string_view key,
                                              std::string_view path) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::string>{};
  if (const auto* value = node->as_string()) return std::optional<std::string>(value->get());
  return base::fail(where(path) + " must be a string", base::ErrorKind::InvalidInput);
}

// Absent and blank members give the same "is missing" error, while a wrong type keeps the error
// from text(). Trimming is only for the test: the value comes back with its surrounding spaces, so
// users of it trim for themselves.
base::Result<std::string> required_text(const toml::table& table, std::string_view key,
                                        std::string_view path) {
  auto value = text(table, key, path);
  if (!value) return base::fail(std::move(value.error()));
  if (!*value || mesh_client::trim_unicode(**value).empty())
    return base::fail(where(path) + " is missing", base::ErrorKind::InvalidInput);
  return std::move(**value);
}

// An absent member gives an empty list, not an error; a caller that needs entries must test for
// that. One element of another type fails the whole list.
base::Result<std::vector<std::string>> text_list(const toml::table& table, std::string_view key,
                                                 std::string_view path) {
  std::vector<std::string> out;
  const toml::node* node = table.get(key);
  if (node == nullptr) return out;
  const toml::array* array = node->as_array();
  if (array == nullptr)
    return base::fail(where(path) + " must be an array of strings", base::ErrorKind::InvalidInput);
  for (const toml::node& element : *array) {
    const auto* value = element.as_string();
    if (value == nullptr)
      return base::fail(where(path) + " must be an array of strings", base::ErrorKind::InvalidInput);
    out.push_back(value->get());
  }
  return out;
}

// Absent gives nothing, so the caller's default stays. A float such as 4.0 is refused, not
// converted.
base::Result<std::optional<std::int64_t>> integer(const toml::table& table, std::string_view key,
                                                  std::string_view path) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::int64_t>{};
  if (const auto* value = node->as_integer()) return std::optional<std::int64_t>(value->get());
  return base::fail(where(path) + " must be an integer", base::ErrorKind::InvalidInput);
}

// A text that is present and not blank after trimming.
std::optional<std::string> setting(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = mesh_client::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A node address in JSON is accepted in every mode. Anything else is refused in the lan mode, and
// in the other modes must parse as an entity id. Needs config.mode and config.home_node to be set
// already.
base::Status check_home_node(const GatewayConfig& config) {
  const std::string_view node = mesh_client::trim_ascii(config.home_node);
  if (p2p::node_address_from_json(node)) return {};
  if (mesh_client::service_mode(config.mode) == mesh_client::ServiceMode::Lan)
    return base::fail(where("home_node") + " must be a node address (JSON) in the lan mode",
                      base::ErrorKind::InvalidInput);
  if (!mesh_client::parse_entity_id(node))
    return base::fail(where("home_node") + " is neither a node address nor a node id",
                      base::ErrorKind::InvalidInput);
  return {};
}

// Declares `var` in the enclosing scope and returns from the enclosing function on error. After
// it, `var` is still the Result, so the value is `*var`; for an optional member `**var` is the
// inner value. It expands to several statements, so it cannot be the body of an unbraced if.
#define GATEWAY_TRY(var, expr) \
  auto var = (expr);           \
  if (!var) return base::fail(std::move(var.error()))

// Uses the first [[backends]] entry; later ones are not looked at. A missing, empty or wrongly
// typed list gives the same error.
base::Result<Backend> read_backend(const toml::table& root) {
  const toml::node* node = root.get("backends");
  const toml::array* list = node == nullptr ? nullptr : node->as_array();
  if (list == nullptr || list->empty() || !list->front().is_table())
    return base::fail("gateway.toml: one [[backends]] entry is needed", base::ErrorKind::InvalidInput);
  const toml::table& table = *list->front().as_table();
  Backend backend;
  GATEWAY_TRY(id, text(table, "id", "backends.id"));
  GATEWAY_TRY(provider, text(table, "provider", "backends.provider"));
  GATEWAY_TRY(base_url, required_text(table, "base_url", "backends.base_url"));
  GATEWAY_TRY(key_env, required_text(table, "key_env", "backends.key_env"));
  GATEWAY_TRY(models, text_list(table, "models", "backends.models"));
  // Blank names are dropped before the emptiness test, so ["", " "] counts as naming no model. The
  // names that stay are not trimmed.
  std::erase_if(*models, [](const std::string& m) { return mesh_client::trim_unicode(m).empty(); });
  if (models->empty())
    return base::fail(where("backends.models") + " names no model", base::ErrorKind::InvalidInput);
  // The default applies only when the member is absent; an id written as "" stays empty.
  backend.id = id->value_or("main");
  backend.provider = provider->value_or("");
  backend.base_url = std::move(*base_url);
  backend.key_env = std::move(*key_env);
  backend.models = std::move(*models);
  return backend;
}

// Starts from Policy's own defaults and overwrites only the members that are present, so an absent
// table or member changes nothing.
base::Result<Policy> read_policy(const toml::table& root) {
  Policy policy;
  const toml::node* node = root.get("policy");
  if (node == nullptr) return policy;
  const toml::table* table = node->as_table();
  if (table == nullptr)
    return base::fail(where("policy") + " must be a table", base::ErrorKind::InvalidInput);
  if (const toml::node* grant = table->get("require_grant")) {
    const auto* value = grant->as_boolean();
    if (value == nullptr)
      return base::fail(where("policy.require_grant") + " must be true or false",
                        base::ErrorKind::InvalidInput);
    policy.require_grant = value->get();
  }
  GATEWAY_TRY(concurrent, integer(*table, "max_concurrent", "policy.max_concurrent"));
  if (*concurrent) {
    // Checked as 64-bit before the narrowing cast: 4294967295 passes, while 4294967296 would
    // otherwise turn into 0.
    if (**concurrent < 0 || **concurrent > std::numeric_limits<std::uint32_t>::max())
      return base::fail(where("policy.max_concurrent") + " is out of range", base::ErrorKind::InvalidInput);
    // Zero is raised to 1, so a written limit always admits at least one.
    policy.max_concurrent = std::max<std::uint32_t>(static_cast<std::uint32_t>(**concurrent), 1);
  }
  GATEWAY_TRY(budget, integer(*table, "daily_token_budget", "policy.daily_token_budget"));
  if (*budget) {
    // Zero is accepted and stored as it is; a negative number would become a huge budget in the
    // unsigned cast.
    if (**budget < 0)
      return base::fail(where("policy.daily_token_budget") + " is negative", base::ErrorKind::InvalidInput);
    policy.daily_token_budget = static_cast<std::uint64_t>(**budget);
  }
  return policy;
}

}  // namespace gateway_config_detail

mesh_client::NodeService GatewayConfig::node_service() const {
  // Filled by position, so the order here must follow the order of NodeService's fields.
  return mesh_client::NodeService{relay, pkarr, dns_origin, mode, home_node};
}

base::Result<GatewayConfig> parse_gateway_config(std::string_view source) {
  namespace d = gateway_config_detail;
  toml::table root;
  try {
    // toml++ reports syntax errors by throwing; they are caught here so that callers see only a
    // Result. The table is declared outside the try block because the rest of the function reads
    // it.
    root = toml::parse(source);
  } catch (const toml::parse_error& error) {
    std::ostringstream line;
    line << "gateway.toml: " << error.description() << " (line " << error.source().begin.line << ", column "
         << error.source().begin.column << ")";
    return base::fail(line.str(), base::ErrorKind::InvalidInput);
  }
  GatewayConfig config;
  GATEWAY_TRY(home, d::required_text(root, "home_node", "home_node"));
  GATEWAY_TRY(seed, d::required_text(root, "seed_file", "seed_file"));
  config.home_node = std::move(*home);
  config.seed_file = std::move(*seed);
  struct Plain {
    const char* key;
    std::string GatewayConfig::*member;
  };
  // Optional strings that need no check of their own, each paired with the member it fills. A new
  // one needs just a row here.
  static constexpr Plain kPlain[] = {
      {"display_name", &GatewayConfig::display_name}, {"mode", &GatewayConfig::mode},
      {"avatar_url", &GatewayConfig::avatar_url},     {"bio", &GatewayConfig::bio},
      {"status_text", &GatewayConfig::status_text},   {"locale", &GatewayConfig::locale},
      {"metering", &GatewayConfig::metering},         {"billing", &GatewayConfig::billing},
      {"price_label", &GatewayConfig::price_label},
  };
  for (const Plain& p : kPlain) {
    GATEWAY_TRY(value, d::text(root, p.key, p.key));
    // Absent becomes the empty string, replacing any default the member had. The value is not
    // trimmed.
    config.*p.member = value->value_or("");
  }
  GATEWAY_TRY(relay, d::text_list(root, "relay", "relay"));
  config.relay = mesh_client::drop_blank_strings(std::move(*relay));
  GATEWAY_TRY(pkarr, d::text(root, "pkarr", "pkarr"));
  // A blank value counts as absent, which the self-host check below relies on.
  config.pkarr = d::setting(std::move(*pkarr));
  GATEWAY_TRY(dns, d::text(root, "dns_origin", "dns_origin"));
  config.dns_origin = d::setting(std::move(*dns));
  GATEWAY_TRY(avatar_file, d::text(root, "avatar_file", "avatar_file"));
  // Assigned only when a name is given, so an absent or blank member leaves the config's default
  // path.
  if (auto file = d::setting(std::move(*avatar_file))) config.avatar_file = std::move(*file);
  GATEWAY_TRY(state_file, d::text(root, "state_file", "state_file"));
  if (auto file = d::setting(std::move(*state_file))) config.state_file = std::move(*file);
  // Must come after mode and pkarr are read, since it compares the two.
  if (mesh_client::service_mode(config.mode) == mesh_client::ServiceMode::SelfHost && !config.pkarr)
    return base::fail(std::string(mesh_client::kSelfHostNeedsPkarrText), base::ErrorKind::InvalidInput);
  if (auto home_ok = d::check_home_node(config); !home_ok) return base::fail(std::move(home_ok.error()));
  GATEWAY_TRY(backend, d::read_backend(root));
  config.backend = std::move(*backend);
  GATEWAY_TRY(policy, d::read_policy(root));
  config.policy = *policy;
  return config;
}

base::Result<GatewayConfig> load_gateway_config(const std::filesystem::path& path) {
  auto text = gateway_config_detail::read_file(path, kConfigFileLimit);
  if (!text) return base::fail("cannot read " + path.string() + ": " + text.error(), base::ErrorKind::Io);
  return parse_gateway_config(*text);
}

// Accepts 64 hexadecimal digits with ASCII white space around them, so a trailing newline does no
// harm. The text and the decoded bytes are both wiped before returning, whether or not a seed was
// found.
base::Result<crypto::SecretKey> load_gateway_seed(const std::filesystem::path& path) {
  auto text = gateway_config_detail::read_file(path, kSeedFileLimit);
  if (!text)
    return base::fail("cannot read the seed file " + path.string() + ": " + text.error(),
                      base::ErrorKind::Io);
  std::string hex = std::move(*text);
  // A view into `hex`, so it must not be used after the wipe below.
  const std::string_view digits = mesh_client::trim_ascii(hex);
  std::optional<crypto::SecretKey> seed;
  // 64 digits decode to the 32 bytes a key needs. A wrong length and a wrong digit both leave
  // `seed` empty and end in the same error.
  if (digits.size() == 64) {
    if (auto bytes = base::hex_decode(digits)) {
      seed = crypto::SecretKey::from_bytes(*bytes);
      crypto::wipe(std::span(bytes->data(), bytes->size()));
    }
  }
  // Comes before the failure return, because a rejected file may still hold most of a real seed.
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()));
  if (!seed) return base::fail("the seed file holds no 64 hexadecimal digits", base::ErrorKind::InvalidInput);
  return std::move(*seed);
}

// The config stores the variable's name, not the key, and the error text repeats just that name.
base::Result<std::string> load_upstream_key(std::string_view key_env) {
  // getenv needs a terminating zero, which a string_view does not promise, hence the temporary
  // string.
  const char* value = std::getenv(std::string(key_env).c_str());
  if (value == nullptr || *value == '\0')
    return base::fail("the upstream key variable " + std::string(key_env) + " is not set",
                      base::ErrorKind::InvalidInput);
  return std::string(mesh_client::trim_ascii(value));
}

#undef GATEWAY_TRY

}  // namespace gateway
