// An ApiKeyStore in memory, able to play an unavailable (with its cause) or failing keyring.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/model/api_key_store.hpp"

namespace agent_test {

class MemoryKeyStore : public agent::ApiKeyStore {
 public:
  agent::ApiKeyLookup read(std::string_view id) override {
    std::lock_guard g(lock);
    reads.emplace_back(id);
    if (unavailable) return {agent::ApiKeyLookup::State::Unavailable, {}, cause};
    auto it = keys.find(std::string(id));
    if (it == keys.end()) return {agent::ApiKeyLookup::State::Absent, {}, {}};
    return {agent::ApiKeyLookup::State::Found, it->second, {}};
  }
  std::expected<void, std::string> write(std::string_view id, std::string_view key) override {
    std::lock_guard g(lock);
    if (unavailable || refuse_writes) return std::unexpected(std::string("keyring locked"));
    keys[std::string(id)] = std::string(key);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view id) override {
    std::lock_guard g(lock);
    if (unavailable) return std::unexpected(std::string("keyring locked"));
    keys.erase(std::string(id));
    return {};
  }

  std::mutex lock;
  std::map<std::string, std::string> keys;
  std::vector<std::string> reads;  // every entry asked for, in order
  bool unavailable = false;
  std::string cause = "系统钥匙串已锁定，请先解锁";  // what an unavailable store says
  bool refuse_writes = false;
};

}  // namespace agent_test
