// A provider of the providers file's tests: its own host under example.org, model "m", and the API
// key given (none by default).
#pragma once

#include <string>

#include "agent/model/providers_file.hpp"

namespace agent_test {

inline agent::NamedProvider provider(const std::string& id, const std::string& key = "") {
  agent::NamedProvider p;
  p.id = id;
  p.name = "name " + id;
  p.config.base_url = "https://" + id + ".example.org/v1";
  p.config.api_key = key;
  p.config.model = "m";
  return p;
}

}  // namespace agent_test
