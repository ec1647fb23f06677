// The keyring on the desktop's Secret Service (libsecret): its reads, writes and removals as the
// person's application sees them, each answered by its deadline, and the causes it gives in
// Chinese. The calls themselves run on the call thread (secret_service_call.hpp).
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "shell/keyring.hpp"
#include "shell/secret_service_call.hpp"
#include "shell/secret_service_search.hpp"

namespace shell {
namespace secret_service_detail {

void on_store(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  (void)secret_password_store_finish(result, &error);
  finish(data, nullptr, error);
}

void on_clear(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  (void)secret_password_clear_finish(result, &error);  // FALSE without an error: nothing was stored
  finish(data, nullptr, error);
}

class SecretServiceKeyring final : public Keyring {
 public:
  SecretServiceKeyring(std::string service, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds prompt_timeout, std::chrono::milliseconds quiet_for)
      : service_(std::move(service)), deadlines_(timeout, prompt_timeout, quiet_for) {}

  // The entry; one that is locked or may sit in a locked collection is unavailable, and nobody
  // is asked to unlock it.
  KeyringRead read(std::string_view user) override {
    auto call = std::make_shared<Call>();
    KeyringRead got = look(call, user);
    if (got.outcome == KeyringRead::Outcome::Absent && !call->locked.empty())
      return {KeyringRead::Outcome::Unavailable, {}, kLockedText};
    return got;
  }

  void read_each(std::string_view user, Asking asking,
                 const std::function<bool(const KeyringRead&)>& visit) override {
    (void)visit(asking == Asking::ThePerson ? read_asking(user) : read(user));
  }

  // One search for every entry of the service, answered for each user as read answers it.
  std::vector<KeyringRead> read_several(std::span<const std::string> users) override {
    if (users.empty()) return {};
    auto call = std::make_shared<Call>();
    const Ending ending = deadlines_.run(
        call, "lookup",
        [service = service_, wanted = std::set<std::string>(users.begin(), users.end())](
            CallRef started) mutable { start_lookup(std::move(started), service, {}, std::move(wanted)); });
    std::vector<KeyringRead> out;
    for (const auto& user : users) {
      if (ending != Ending::Answered) {
        out.push_back({KeyringRead::Outcome::Unavailable, {}, unanswered_text(ending)});
      } else if (call->error != nullptr) {
        out.push_back({KeyringRead::Outcome::Unavailable, {}, error_text(*call)});
      } else if (auto it = call->found.find(user); it != call->found.end()) {
        out.push_back({KeyringRead::Outcome::Found, it->second, {}});
      } else if (!call->locked.empty()) {
        out.push_back({KeyringRead::Outcome::Unavailable, {}, kLockedText});
      } else {
        out.push_back({KeyringRead::Outcome::Absent, {}, {}});
      }
    }
    return out;
  }

  base::Status write(std::string_view user, std::string_view secret) override {
    auto call = std::make_shared<Call>();
    const Ending ending = deadlines_.run(
        call, "store",
        [service = service_, user = std::string(user), value = std::string(secret)](CallRef started) {
          const std::string label = service + " " + user;
          GCancellable* cancellable = started->cancellable;
          secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                cancellable, on_store, new CallRef(std::move(started)), "service",
                                service.c_str(), "user", user.c_str(), nullptr);
        });
    return status_of(ending, *call);
  }

  base::Status remove(std::string_view user) override {
    auto call = std::make_shared<Call>();
    const Ending ending =
        deadlines_.run(call, "clear", [service = service_, user = std::string(user)](CallRef started) {
          GCancellable* cancellable = started->cancellable;
          secret_password_clear(schema(), cancellable, on_clear, new CallRef(std::move(started)), "service",
                                service.c_str(), "user", user.c_str(), nullptr);
        });
    return status_of(ending, *call);
  }

  void close() override { deadlines_.close(); }

 private:
  static constexpr const char* kLockedText = "系统钥匙串已锁定，请先解锁";

  // The entry, or, when it is locked or may sit in a locked collection, the unlock the service
  // prompts the person for and the entry after it. Locked and not unlocked is unavailable.
  KeyringRead read_asking(std::string_view user) {
    auto call = std::make_shared<Call>();
    KeyringRead got = look(call, user);
    if (got.outcome != KeyringRead::Outcome::Absent || call->locked.empty()) return got;
    auto unlock = std::make_shared<Call>();
    const Ending ending =
        deadlines_.run(unlock, "unlock", Waits::Person, [paths = call->locked](CallRef started) mutable {
          start_unlock(std::move(started), std::move(paths));
        });
    if (ending == Ending::TimedOut) return {KeyringRead::Outcome::Unavailable, {}, unlock_unanswered_text()};
    if (ending != Ending::Answered) return {KeyringRead::Outcome::Unavailable, {}, unanswered_text(ending)};
    if (unlock->error != nullptr) return {KeyringRead::Outcome::Unavailable, {}, error_text(*unlock)};
    if (unlock->unlocked == 0) return {KeyringRead::Outcome::Unavailable, {}, kLockedText};
    auto again = std::make_shared<Call>();
    got = look(again, user);
    if (got.outcome == KeyringRead::Outcome::Absent && !again->locked.empty())
      return {KeyringRead::Outcome::Unavailable, {}, kLockedText};
    return got;
  }

  // One silent look: Found, Absent (with call->locked filled when what may hold it is locked),
  // or Unavailable.
  KeyringRead look(const CallRef& call, std::string_view user) {
    const Ending ending =
        deadlines_.run(call, "lookup", [service = service_, user = std::string(user)](CallRef started) {
          start_lookup(std::move(started), service, user);
        });
    if (ending != Ending::Answered) return {KeyringRead::Outcome::Unavailable, {}, unanswered_text(ending)};
    if (call->error != nullptr) return {KeyringRead::Outcome::Unavailable, {}, error_text(*call)};
    if (call->secret == nullptr) return {KeyringRead::Outcome::Absent, {}, {}};
    return {KeyringRead::Outcome::Found, call->secret, {}};
  }

  std::string unlock_unanswered_text() const {
    return "系统钥匙串已锁定，解锁提示在 " + waited_text(deadlines_.prompt_timeout()) + "内没有得到回应";
  }

  std::string unanswered_text(Ending ending) const {
    if (ending == Ending::Closed) return "应用正在退出，不再等待系统钥匙串";
    return "系统钥匙串在 " + waited_text(deadlines_.timeout()) + "内没有应答";
  }

  static std::string error_text(const Call& call) {
    std::string text = "系统钥匙串不可用";
    // Nothing owns the service's name and nothing on the bus can start it.
    if (g_error_matches(call.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(call.error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      return text + "：桌面会话中没有运行密钥服务（org.freedesktop.secrets）";
    if (call.error->message != nullptr && call.error->message[0] != '\0')
      text += std::string("：") + call.error->message;
    return text;
  }

  base::Status status_of(Ending ending, const Call& call) const {
    if (ending == Ending::TimedOut) return base::fail(unanswered_text(ending), base::ErrorKind::Timeout);
    if (ending == Ending::Closed) return base::fail(unanswered_text(ending), base::ErrorKind::Cancelled);
    if (call.error != nullptr) return base::fail(error_text(call), base::ErrorKind::Io);
    return {};
  }

  const std::string service_;
  CallDeadlines deadlines_;
};

}  // namespace secret_service_detail

std::unique_ptr<Keyring> make_secret_service_keyring(std::string service, std::chrono::milliseconds timeout,
                                                     std::chrono::milliseconds prompt_timeout,
                                                     std::chrono::milliseconds quiet_for) {
  return std::make_unique<secret_service_detail::SecretServiceKeyring>(std::move(service), timeout,
                                                                       prompt_timeout, quiet_for);
}

}  // namespace shell
