// Opening links in the user's browser: xdg-open with the link as one argument, never
// through a shell, and only for http and https links.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace shell {

// True for an absolute http or https URL with a host and no control characters or
// spaces (an argument beginning with "-" is thus impossible).
bool is_openable_link(std::string_view url);

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual base::Status open_link(std::string_view url) = 0;
};

// Starts a program with `argv` and does not wait for it.
using Launcher = std::function<base::Status(std::vector<std::string> argv)>;

// Starts the program on the calling thread and reaps it on a thread of its own.
base::Status launch_detached(std::vector<std::string> argv);

class XdgLinkOpener final : public LinkOpener {
 public:
  explicit XdgLinkOpener(Launcher launcher = launch_detached);
  // An ErrorKind::InvalidInput error for a link that is not http or https.
  base::Status open_link(std::string_view url) override;

 private:
  Launcher launcher_;
};

}  // namespace shell
