// A model configuration of a test: a data root with the shared configuration directory and the
// per-user root, a memory key store, a model slot, and the provider service's neighbours over them.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/app/models/demo_model.hpp"
#include "agent/app/models/model_slot.hpp"
#include "agent/app/models/provider_services.hpp"
#include "agent/model/memory_key_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::provider_rig {

// One provider object of providers.json; `extra` goes before the closing brace.
inline std::string provider_json(const std::string& id, const std::string& name, const std::string& base_url,
                                 const std::string& model, const std::string& models,
                                 const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","base_url":")" + base_url +
         R"(","api_key":"","model":")" + model + R"(","models":)" + models + extra + "}";
}

struct ProviderRig {
  ProviderRig() {
    for (const char* name : {"ZEL_AGENT_MODEL_BASE_URL", "ZEL_AI_BASE_URL", "ZEL_AGENT_MODEL_API_KEY",
                             "ZEL_AI_API_KEY", "DEEPSEEK_API_KEY"})
      ::unsetenv(name);
  }

  std::filesystem::path shared() const { return root.path() / "config"; }
  std::filesystem::path users() const { return root.path() / "users"; }
  std::filesystem::path shared_file() const { return shared() / "providers.json"; }

  ProviderServices services() {
    ProviderServices s;
    s.dirs.shared_dir = shared();
    s.dirs.user_root = users();
    s.dirs.current_user = [this] { return user; };
    s.keys = keys;
    s.slot = slot;
    s.executor = io.get_executor();
    return s;
  }

  // providers.json of the shared directory with these providers and members.
  void write_shared(const std::string& providers, const std::string& active = "") {
    std::string text = R"({"providers":[)" + providers + "]";
    if (!active.empty()) text += R"(,"active":")" + active + "\"";
    test_support::write_file(shared_file(), text + "}");
  }

  test_support::TempDir root;
  std::shared_ptr<agent_test::MemoryKeyStore> keys = std::make_shared<agent_test::MemoryKeyStore>();
  std::shared_ptr<ModelSlot> slot = std::make_shared<ModelSlot>(nullptr);
  boost::asio::io_context io;
  std::optional<std::string> user;
};

}  // namespace agent::app::provider_rig
