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
#include "shell/secret_service_proxy.hpp"
#include "shell/secret_service_search.hpp"

namespace shell {
namespace secret_service_detail {

void on_store(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  (void)secret_service_store_finish(SECRET_SERVICE(source), result, &error);
  finish(data, nullptr, error);
}

void on_clear(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  // FALSE without an error: nothing was stored.
  (void)secret_service_clear_finish(SECRET_SERVICE(source), result, &error);
  finish(data, nullptr, error);
}

// Keeps `value` as `user`'s entry of `service_name` in the default collection. On the call thread.
void start_store(CallRef call, std::string service_name, std::string user, std::string value) {
  with_service(
      call->cancellable, [call = call, service_name = std::move(service_name), user = std::move(user),
                          value = std::move(value)](SecretService* service, GError* error) {
        if (service == nullptr) return finish(new CallRef(call), nullptr, error);
        GHashTable* attributes =
            secret_attributes_build(schema(), "service", service_name.c_str(), "user", user.c_str(), nullptr);
        SecretValue* secret = secret_value_new(value.c_str(), -1, "text/plain");
        const std::string label = service_name + " " + user;
        secret_service_store(service, schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                             call->cancellable, on_store, new CallRef(call));
        secret_value_unref(secret);
        g_hash_table_unref(attributes);
      });
}

// Removes every entry of `user` under `service_name`. On the call thread.
void start_clear(CallRef call, std::string service_name, std::string user) {
  with_service(call->cancellable, [call = call, service_name = std::move(service_name),
                                   user = std::move(user)](SecretService* service, GError* error) {
    if (service == nullptr) return finish(new CallRef(call), nullptr, error);
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", service_name.c_str(), "user", user.c_str(), nullptr);
    secret_service_clear(service, schema(), attributes, call->cancellable, on_clear, new CallRef(call));
    g_hash_table_unref(attributes);
  });
}

constexpr const char* kLockedText = "系统钥匙串已锁定，请先解锁";

// The cause of a failed call, in Chinese; the service's or the bus's own words only beside it.
std::string error_text(const GError* error) {
  const std::string unavailable = "系统钥匙串不可用：";
  if (g_error_matches(error, prompt_error_quark(), static_cast<int>(PromptError::Dismissed)) ||
      g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    return kLockedText;
  if (g_error_matches(error, prompt_error_quark(), static_cast<int>(PromptError::Gone)))
    return unavailable + "密钥服务在等待解锁时退出了";
  // Nothing owns the service's name and nothing on the bus can start it.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return unavailable + "桌面会话中没有运行密钥服务（org.freedesktop.secrets）";
  // The service went away while a call of ours waited for its answer.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    return unavailable + "密钥服务没有应答就退出了";
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return unavailable + "密钥服务没有应答";
  std::string text = unavailable + "调用密钥服务失败";
  GError* detail = g_error_copy(error);
  g_dbus_error_strip_remote_error(detail);
  if (detail->message != nullptr && detail->message[0] != '\0')
    text += std::string("（") + detail->message + "）";
  g_error_free(detail);
  return text;
}

// Why a call failed, for the words the person is told: the service gone or not answering, none
// at all, else a keyring that is locked or refuses the call.
KeyringCause cause_of(const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return KeyringCause::NoService;
  if (g_error_matches(error, prompt_error_quark(), static_cast<int>(PromptError::Gone)) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return KeyringCause::Unanswered;
  return KeyringCause::Refused;
}

KeyringRead unavailable(std::string text, KeyringCause cause) {
  KeyringRead got{KeyringRead::Outcome::Unavailable, {}, std::move(text)};
  got.cause = cause;
  return got;
}

KeyringRead locked() { return unavailable(kLockedText, KeyringCause::Refused); }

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
    if (got.outcome == KeyringRead::Outcome::Absent && !call->locked.empty()) return locked();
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
        out.push_back(unavailable(unanswered_text(ending), KeyringCause::Unanswered));
      } else if (call->error != nullptr) {
        out.push_back(failed(*call));
      } else if (auto it = call->found.find(user); it != call->found.end()) {
        out.push_back({KeyringRead::Outcome::Found, it->second, {}});
      } else if (!call->locked.empty()) {
        out.push_back(locked());
      } else {
        out.push_back({KeyringRead::Outcome::Absent, {}, {}});
      }
    }
    return out;
  }

  base::Status write(std::string_view user, std::string_view secret) override {
    auto call = std::make_shared<Call>();
    const Ending ending =
        deadlines_.run(call, "store",
                       [service = service_, user = std::string(user), value = std::string(secret)](
                           CallRef started) { start_store(std::move(started), service, user, value); });
    return status_of(ending, *call);
  }

  base::Status remove(std::string_view user) override {
    auto call = std::make_shared<Call>();
    const Ending ending =
        deadlines_.run(call, "clear", [service = service_, user = std::string(user)](CallRef started) {
          start_clear(std::move(started), service, user);
        });
    return status_of(ending, *call);
  }

  void close() override { deadlines_.close(); }

 private:
  // The entry, or, when it is locked or may sit in a locked collection, the unlock the service
  // prompts the person for (or the one already shown to them) and the entry after it. Locked and
  // not unlocked is unavailable.
  KeyringRead read_asking(std::string_view user) {
    auto call = std::make_shared<Call>();
    KeyringRead got = look(call, user);
    if (got.outcome != KeyringRead::Outcome::Absent || call->locked.empty()) return got;
    CallRef unlock;
    const Ending ending = deadlines_.ask_person(unlock, [paths = call->locked](CallRef started) mutable {
      start_unlock(std::move(started), std::move(paths));
    });
    if (ending == Ending::TimedOut) return unavailable(unlock_unanswered_text(), KeyringCause::Refused);
    if (ending != Ending::Answered) return unavailable(unanswered_text(ending), KeyringCause::Unanswered);
    if (unlock->error != nullptr) return failed(*unlock);
    if (unlock->unlocked == 0) return locked();
    auto again = std::make_shared<Call>();
    got = look(again, user);
    if (got.outcome == KeyringRead::Outcome::Absent && !again->locked.empty()) return locked();
    return got;
  }

  // One silent look: Found, Absent (with call->locked filled when what may hold it is locked),
  // or Unavailable.
  KeyringRead look(const CallRef& call, std::string_view user) {
    const Ending ending =
        deadlines_.run(call, "lookup", [service = service_, user = std::string(user)](CallRef started) {
          start_lookup(std::move(started), service, user);
        });
    if (ending != Ending::Answered) return unavailable(unanswered_text(ending), KeyringCause::Unanswered);
    if (call->error != nullptr) return failed(*call);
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

  static std::string error_text(const Call& call) { return secret_service_detail::error_text(call.error); }
  static KeyringRead failed(const Call& call) { return unavailable(error_text(call), cause_of(call.error)); }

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
