#include "shell/opener.hpp"

#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"

namespace shell {
namespace opener_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::opener"};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace opener_detail

bool is_openable_link(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!opener_detail::ascii_iequals(scheme, "http") && !opener_detail::ascii_iequals(scheme, "https")) {
    return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host[0] != ':';
}

base::Result<OpenerEnd> run_opener(std::vector<std::string> argv,
                                   std::chrono::steady_clock::duration hand_over) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.lifetime = base::ChildLifetime::Detached;
  auto child = base::ChildProcess::spawn(options);
  if (!child) return base::fail(child.error());
  auto ended = child->wait_for(hand_over);
  if (ended && *ended) return (*ended)->success() ? OpenerEnd::Opened : OpenerEnd::Refused;
  // Still running (or not observable): reaped whenever it ends.
  std::thread([child = std::move(*child)]() mutable {
    auto status = child.wait();
    if (status && !status->success()) {
      opener_detail::kLog.warn("opener ended with an error", {{"status", base::exit_status_text(*status)}});
    }
  }).detach();
  return OpenerEnd::HandedOver;
}

base::Status launch_detached(std::vector<std::string> argv) {
  auto started = run_opener(std::move(argv), std::chrono::steady_clock::duration::zero());
  if (!started) return base::fail(started.error());
  return {};
}

base::Status launch_link_opener(std::vector<std::string> argv) {
  auto end = run_opener(std::move(argv));
  if (!end) return base::fail(end.error());
  if (*end == OpenerEnd::Refused) return base::fail(kLinkNotOpenedText);
  return {};
}

XdgLinkOpener::XdgLinkOpener(Launcher launcher) : launcher_(std::move(launcher)) {}

base::Status XdgLinkOpener::open_link(std::string_view url) {
  if (!is_openable_link(url)) {
    return base::fail("only http and https links can be opened", base::ErrorKind::InvalidInput);
  }
  return launcher_({kSystemOpener, std::string(url)});
}

}  // namespace shell
