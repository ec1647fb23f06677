// One running instance per user: the first start holds a lock file and listens on a
// Unix socket beside it; a later start hands its command line over and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace shell {

struct InstanceMessage {
  std::vector<std::string> argv;
  std::string cwd;
};

// Called on the listener thread for every later start; post to the main thread from it.
using InstanceHandler = std::function<void(InstanceMessage)>;

// $XDG_RUNTIME_DIR/quorvel-app, or a private folder in /tmp named after the user id
// when the variable is unset or not absolute.
std::filesystem::path default_instance_dir();

class SingleInstance {
 public:
  struct Claim {
    bool handed_over = false;                 // another instance runs and got our message
    std::unique_ptr<SingleInstance> primary;  // set when this process is the first
  };

  // Creates `dir` (mode 0700) when missing, then takes the lock or hands `message` to
  // the instance that holds it.
  static base::Result<Claim> claim(const std::filesystem::path& dir, const InstanceMessage& message,
                                   InstanceHandler handler);

  ~SingleInstance();  // stops listening and releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The wire form of a message and its reading; exposed for tests.
std::string encode_instance_message(const InstanceMessage& message);
base::Result<InstanceMessage> decode_instance_message(std::string_view text);

}  // namespace shell
