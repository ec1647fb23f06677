// tv_fake_gateway: a stand-in for the model gateway executable, started by the application as
// "<program> serve --config <run dir>/gateway.toml" (found through VX_LLM_DOVUREZA).
//
// It writes fake_gateway.json beside its configuration: its argv, the name of the key variable
// that the configuration names (key_env) and the SHA-256 of that variable's value, so a test can
// see what reached it without the key itself being written anywhere. Then it behaves as
// TV_FAKE_GATEWAY_MODE says:
//   stay (default)  serves until it is terminated (and ends by itself after two minutes, so that
//                   a test that fails halfway leaves nothing running for long);
//   exit-now        prints one line and exits with code 3 at once;
//   exit-soon       exits with code 0 after one second.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "crypto/sha256.hpp"

namespace fake_gateway_main_detail {

constexpr const char* kKeyEnvPrefix = "key_env = \"";
constexpr std::chrono::seconds kLongestStay{120};

std::string key_variable(const std::string& config_path) {
  std::ifstream in(config_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(kKeyEnvPrefix)) {
      const std::string rest = line.substr(std::string(kKeyEnvPrefix).size());
      return rest.substr(0, rest.find('"'));
    }
  }
  return {};
}

void write_record(int argc, char** argv) {
  nlohmann::ordered_json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["pid"] = ::getpid();
  if (argc < 4) return;
  const std::string config = argv[3];
  const std::string variable = key_variable(config);
  record["keyEnv"] = variable;
  const char* value = variable.empty() ? nullptr : std::getenv(variable.c_str());
  record["keySha256"] = value == nullptr
                            ? nlohmann::json(nullptr)
                            : nlohmann::json(base::hex_encode(crypto::sha256(base::as_bytes(value))));
  const auto dir = std::string(config.substr(0, config.rfind('/')));
  const std::string text = record.dump();
  (void)base::write_atomic(dir + "/fake_gateway.json", base::as_bytes(text));
}

}  // namespace fake_gateway_main_detail

int main(int argc, char** argv) {
  namespace d = fake_gateway_main_detail;
  d::write_record(argc, argv);
  const char* mode_value = std::getenv("TV_FAKE_GATEWAY_MODE");
  const std::string mode = mode_value == nullptr ? "stay" : mode_value;
  if (mode == "exit-now") {
    std::printf("fake gateway: configuration refused\n");
    std::fflush(stdout);
    return 3;
  }
  if (mode == "exit-soon") {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
  }
  std::printf("fake gateway: serving\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(d::kLongestStay);
  return 0;
}
