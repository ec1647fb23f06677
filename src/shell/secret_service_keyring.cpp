// The path-level calls (search, unlock and read by object path) let a read tell a locked entry
// from an absent one; libsecret marks them as not yet frozen.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/background.hpp"
#include "base/log.hpp"
#include "shell/keyring.hpp"

namespace shell {
namespace secret_service_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::keyring"};

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"io.quorvel.app.Credential",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// The thread on which every libsecret call runs, on a main context of its own that it iterates
// for the life of the process. Nothing ever waits for it to end: libsecret may never finish a
// call that was cancelled (it then fails an assertion instead of answering), and such a call
// holds nothing but its own record here while its caller and the application's quit go on.
class CallThread {
 public:
  static CallThread& get() {
    // Never destroyed: the thread still runs while the process's static objects go away.
    static CallThread* const kThread = new CallThread();
    return *kThread;
  }

  // Runs `work` on the thread, in the order posted.
  void post(std::function<void()> work) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  std::mutex lock;                  // guards every Call's results and every keyring's closed flag
  std::condition_variable changed;  // a call finished, or a keyring was closed

  // The count of signs that the service answers again: a reply from the owner of its bus name
  // (the late answer of a call left behind among them), or the name changing owner. Under `lock`.
  std::uint64_t signs = 0;

 private:
  CallThread() : context_(g_main_context_new()) {
    base::start_thread("keyring call thread", [context = context_] {
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    }).detach();
    post([this] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, &CallThread::on_bus, this); });
  }

  // Watches the service's bus name and the replies its owner sends, on the session bus that
  // libsecret shares. Without a session bus there is nothing to watch.
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<CallThread*>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (bus == nullptr) return;
    g_dbus_connection_add_filter(bus, &CallThread::on_message, self, nullptr);
    g_bus_watch_name_on_connection(bus, kSecretServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   &CallThread::on_owner, &CallThread::on_no_owner, self, nullptr);
    // The connection and the watch stay for the life of the process, as this thread does.
  }

  static void on_owner(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    static_cast<CallThread*>(data)->owner_is(owner);
  }
  static void on_no_owner(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<CallThread*>(data)->owner_is("");
  }

  void owner_is(std::string owner) {
    {
      std::lock_guard held(lock);
      if (owner_known_ && owner != owner_) ++signs;
      owner_ = std::move(owner);
      owner_known_ = true;
    }
    changed.notify_all();
  }

  // On the connection's worker thread, for every message that comes in.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming) return message;
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return message;
    const gchar* sender = g_dbus_message_get_sender(message);
    if (sender == nullptr) return message;
    auto* self = static_cast<CallThread*>(data);
    std::lock_guard held(self->lock);
    if (!self->owner_.empty() && self->owner_ == sender) ++self->signs;
    return message;
  }

  static constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

  GMainContext* const context_;
  std::string owner_;  // the unique name owning the service's name, "" none; under `lock`
  bool owner_known_ = false;
};

// One call, shared by its caller and by libsecret's callback; whichever lets go last frees it.
struct Call {
  GCancellable* const cancellable = g_cancellable_new();
  // Set by the callback, under CallThread::lock.
  bool done = false;
  gchar* secret = nullptr;  // lookup
  GError* error = nullptr;
  // Lookup without a secret: the locked items that match, or, when none matches, the locked
  // collections that may hold the entry unseen. Either must be unlocked before the entry can be
  // read or said to be absent.
  std::vector<std::string> locked;
  int unlocked = 0;                          // unlock: how many of the objects the service unlocked
  std::map<std::string, std::string> found;  // a lookup of several entries: user -> secret

  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (secret != nullptr) secret_password_free(secret);
    if (error != nullptr) g_error_free(error);
    g_object_unref(cancellable);
  }
};
using CallRef = std::shared_ptr<Call>;

// libsecret's callbacks, on the call thread; `data` is a CallRef of their own.
void finish(gpointer data, gchar* secret, GError* error) {
  std::unique_ptr<CallRef> call(static_cast<CallRef*>(data));
  CallThread& thread = CallThread::get();
  {
    std::lock_guard held(thread.lock);
    (*call)->secret = secret;
    (*call)->error = error;
    (*call)->done = true;
  }
  thread.changed.notify_all();
}

// A lookup in steps, each answered on the call thread: the service and its session, the search,
// then the secret of an unlocked item, or the locked state of what may hold the entry.
// A lookup of several entries (`wanted` not empty) is one search for every entry of the service,
// the users of the unlocked items it lists, and one read of their secrets.
struct Lookup {
  CallRef call;
  std::string service_name;
  std::string user;
  std::set<std::string> wanted;
  SecretService* service = nullptr;
  GDBusConnection* bus = nullptr;
  std::vector<std::string> collections;  // still to be asked whether they are locked
  std::vector<std::string> locked;
  std::vector<std::string> unread_items;                   // several: still to be asked for their user
  std::vector<std::pair<std::string, std::string>> items;  // several: path and user of a wanted entry

  ~Lookup() {
    if (service != nullptr) g_object_unref(service);
  }
  static void end(std::unique_ptr<Lookup> step, gchar* secret, GError* error) {
    if (error == nullptr && secret == nullptr) step->call->locked = std::move(step->locked);
    finish(new CallRef(step->call), secret, error);
  }
};

void lookup_ask_next_collection(std::unique_ptr<Lookup> step);

void on_collection_locked(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> step(static_cast<Lookup*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(step->bus, result, &error);
  if (reply == nullptr) return Lookup::end(std::move(step), nullptr, error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool is_locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (is_locked) step->locked.push_back(step->collections.back());
  step->collections.pop_back();
  lookup_ask_next_collection(std::move(step));
}

// Asks each collection for its Locked property itself: a cached one may be out of date.
void lookup_ask_next_collection(std::unique_ptr<Lookup> step) {
  if (step->collections.empty()) return Lookup::end(std::move(step), nullptr, nullptr);
  Lookup* raw = step.get();
  g_dbus_connection_call(raw->bus, g_dbus_proxy_get_name(G_DBUS_PROXY(raw->service)),
                         raw->collections.back().c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, raw->call->cancellable,
                         on_collection_locked, step.release());
}

void on_collections(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> step(static_cast<Lookup*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(step->bus, result, &error);
  if (reply == nullptr) return Lookup::end(std::move(step), nullptr, error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
    gsize count = 0;
    const gchar** paths = g_variant_get_objv(value, &count);
    for (gsize i = 0; i < count; ++i) step->collections.emplace_back(paths[i]);
    g_free(paths);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  lookup_ask_next_collection(std::move(step));
}

void on_secret(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> step(static_cast<Lookup*>(data));
  GError* error = nullptr;
  SecretValue* value = secret_service_get_secret_for_dbus_path_finish(step->service, result, &error);
  if (value == nullptr) return Lookup::end(std::move(step), nullptr, error);
  gchar* secret = secret_value_unref_to_password(value, nullptr);
  if (secret == nullptr) {
    secret = static_cast<gchar*>(g_malloc0(1));  // a secret that is not text reads as empty
  }
  Lookup::end(std::move(step), secret, nullptr);
}

// No item lists the entry: a locked collection may hold it all the same (a keyring daemon lists
// no item of a collection it has not opened), so that only collections that are all unlocked
// vouch for its absence.
void lookup_ask_collections(std::unique_ptr<Lookup> step) {
  Lookup* raw = step.get();
  raw->bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(raw->service));
  g_dbus_connection_call(
      raw->bus, g_dbus_proxy_get_name(G_DBUS_PROXY(raw->service)),
      g_dbus_proxy_get_object_path(G_DBUS_PROXY(raw->service)), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, raw->call->cancellable, on_collections, step.release());
}

// Several: every wanted entry read, or the locked state of what may hold those not listed.
void several_done(std::unique_ptr<Lookup> step) {
  if (step->call->found.size() == step->wanted.size()) {
    step->locked.clear();
    return Lookup::end(std::move(step), nullptr, nullptr);
  }
  if (!step->locked.empty()) return Lookup::end(std::move(step), nullptr, nullptr);
  lookup_ask_collections(std::move(step));
}

void on_several_secrets(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> step(static_cast<Lookup*>(data));
  GError* error = nullptr;
  GHashTable* values = secret_service_get_secrets_for_dbus_paths_finish(step->service, result, &error);
  if (values == nullptr) return Lookup::end(std::move(step), nullptr, error);
  for (const auto& [path, user] : step->items) {
    auto* value = static_cast<SecretValue*>(g_hash_table_lookup(values, path.c_str()));
    if (value == nullptr) continue;
    const gchar* text = secret_value_get_text(value);
    step->call->found.insert_or_assign(user, text != nullptr ? text : "");
  }
  g_hash_table_unref(values);
  several_done(std::move(step));
}

void several_ask_next_item(std::unique_ptr<Lookup> step);

void on_item_attributes(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> step(static_cast<Lookup*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(step->bus, result, &error);
  if (reply == nullptr) return Lookup::end(std::move(step), nullptr, error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const gchar* user = nullptr;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{ss}")) && g_variant_lookup(value, "user", "&s", &user) &&
      step->wanted.contains(user)) {
    const bool seen = std::ranges::any_of(step->items, [&](const auto& item) { return item.second == user; });
    if (!seen) step->items.emplace_back(step->unread_items.back(), user);  // the first listed wins
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  step->unread_items.pop_back();
  several_ask_next_item(std::move(step));
}

// Asks each unlocked item for its attributes, then reads the secrets of the wanted ones at once.
void several_ask_next_item(std::unique_ptr<Lookup> step) {
  Lookup* raw = step.get();
  if (!raw->unread_items.empty()) {
    g_dbus_connection_call(raw->bus, g_dbus_proxy_get_name(G_DBUS_PROXY(raw->service)),
                           raw->unread_items.back().c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, raw->call->cancellable,
                           on_item_attributes, step.release());
    return;
  }
  if (raw->items.empty()) return several_done(std::move(step));
  std::vector<const gchar*> paths;
  for (const auto& item : raw->items) paths.push_back(item.first.c_str());
  paths.push_back(nullptr);
  secret_service_get_secrets_for_dbus_paths(raw->service, paths.data(), raw->call->cancellable,
                                            on_several_secrets, step.release());
}

void on_searched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> step(static_cast<Lookup*>(data));
  GError* error = nullptr;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  if (!secret_service_search_for_dbus_paths_finish(step->service, result, &unlocked, &locked, &error))
    return Lookup::end(std::move(step), nullptr, error);
  const std::string first_unlocked = unlocked != nullptr && unlocked[0] != nullptr ? unlocked[0] : "";
  for (gchar** path = locked; path != nullptr && *path != nullptr; ++path) step->locked.emplace_back(*path);
  if (!step->wanted.empty()) {
    // Read in the order listed: the first item of a user is the one a lookup of it alone reads.
    for (gchar** path = unlocked; path != nullptr && *path != nullptr; ++path)
      step->unread_items.insert(step->unread_items.begin(), *path);
    g_strfreev(unlocked);
    g_strfreev(locked);
    step->bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(step->service));
    return several_ask_next_item(std::move(step));
  }
  g_strfreev(unlocked);
  g_strfreev(locked);
  Lookup* raw = step.get();
  if (!first_unlocked.empty()) {
    raw->locked.clear();
    secret_service_get_secret_for_dbus_path(raw->service, first_unlocked.c_str(), raw->call->cancellable,
                                            on_secret, step.release());
    return;
  }
  if (!raw->locked.empty()) return Lookup::end(std::move(step), nullptr, nullptr);
  lookup_ask_collections(std::move(step));
}

void on_service_for_lookup(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> step(static_cast<Lookup*>(data));
  GError* error = nullptr;
  step->service = secret_service_get_finish(result, &error);
  if (step->service == nullptr) return Lookup::end(std::move(step), nullptr, error);
  GHashTable* attributes =
      step->wanted.empty()
          ? secret_attributes_build(schema(), "service", step->service_name.c_str(), "user",
                                    step->user.c_str(), nullptr)
          : secret_attributes_build(schema(), "service", step->service_name.c_str(), nullptr);
  Lookup* raw = step.get();
  secret_service_search_for_dbus_paths(raw->service, schema(), attributes, raw->call->cancellable,
                                       on_searched, step.release());
  g_hash_table_unref(attributes);
}

void start_lookup(CallRef call, const std::string& service_name, const std::string& user,
                  std::set<std::string> wanted = {}) {
  auto step = std::make_unique<Lookup>();
  step->call = std::move(call);
  step->service_name = service_name;
  step->user = user;
  step->wanted = std::move(wanted);
  GCancellable* cancellable = step->call->cancellable;
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, on_service_for_lookup, step.release());
}

// Unlocking: the service asks the person (its prompt), and answers what it unlocked.
struct Unlock {
  CallRef call;
  std::vector<std::string> paths;
  SecretService* service = nullptr;
  ~Unlock() {
    if (service != nullptr) g_object_unref(service);
  }
};

void on_unlocked(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Unlock> step(static_cast<Unlock*>(data));
  GError* error = nullptr;
  const gint count = secret_service_unlock_dbus_paths_finish(step->service, result, nullptr, &error);
  step->call->unlocked = count > 0 ? count : 0;
  finish(new CallRef(step->call), nullptr, error);
}

void on_service_for_unlock(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Unlock> step(static_cast<Unlock*>(data));
  GError* error = nullptr;
  step->service = secret_service_get_finish(result, &error);
  if (step->service == nullptr) return finish(new CallRef(step->call), nullptr, error);
  std::vector<const gchar*> paths;
  for (const auto& path : step->paths) paths.push_back(path.c_str());
  paths.push_back(nullptr);
  Unlock* raw = step.get();
  secret_service_unlock_dbus_paths(raw->service, paths.data(), raw->call->cancellable, on_unlocked,
                                   step.release());
}

void start_unlock(CallRef call, std::vector<std::string> paths) {
  auto step = std::make_unique<Unlock>();
  step->call = std::move(call);
  step->paths = std::move(paths);
  GCancellable* cancellable = step->call->cancellable;
  secret_service_get(SECRET_SERVICE_NONE, cancellable, on_service_for_unlock, step.release());
}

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

enum class Ending { Answered, TimedOut, Closed };

std::string waited_text(std::chrono::milliseconds timeout) {
  if (timeout.count() >= 60000 && timeout.count() % 60000 == 0)
    return std::to_string(timeout.count() / 60000) + " 分钟";
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " 秒";
  return std::to_string(timeout.count()) + " 毫秒";
}

class SecretServiceKeyring final : public Keyring {
 public:
  SecretServiceKeyring(std::string service, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds prompt_timeout, std::chrono::milliseconds quiet_for)
      : service_(std::move(service)),
        timeout_(timeout),
        prompt_timeout_(prompt_timeout),
        quiet_for_(quiet_for) {}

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
    const Ending ending = run(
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
    const Ending ending =
        run(call, "store",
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
    const Ending ending = run(call, "clear", [service = service_, user = std::string(user)](CallRef started) {
      GCancellable* cancellable = started->cancellable;
      secret_password_clear(schema(), cancellable, on_clear, new CallRef(std::move(started)), "service",
                            service.c_str(), "user", user.c_str(), nullptr);
    });
    return status_of(ending, *call);
  }

  void close() override {
    CallThread& thread = CallThread::get();
    {
      std::lock_guard held(thread.lock);
      closed_ = true;
    }
    thread.changed.notify_all();
  }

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
        run(unlock, "unlock", Waits::Person, [paths = call->locked](CallRef started) mutable {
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
        run(call, "lookup", [service = service_, user = std::string(user)](CallRef started) {
          start_lookup(std::move(started), service, user);
        });
    if (ending != Ending::Answered) return {KeyringRead::Outcome::Unavailable, {}, unanswered_text(ending)};
    if (call->error != nullptr) return {KeyringRead::Outcome::Unavailable, {}, error_text(*call)};
    if (call->secret == nullptr) return {KeyringRead::Outcome::Absent, {}, {}};
    return {KeyringRead::Outcome::Found, call->secret, {}};
  }

  // Whom a call waits for: the service (a silent call, `timeout_`) or the person at its unlock
  // prompt (`prompt_timeout_`), whose silence says nothing of the service itself.
  enum class Waits : unsigned char { Service, Person };

  template <class Start>
  Ending run(const CallRef& call, const char* what, Start start) {
    return run(call, what, Waits::Service, std::move(start));
  }

  // Starts the call on the call thread and waits for its answer until the deadline or the close,
  // whichever comes first. A call not answered by then is cancelled and left behind, and the
  // calls after it answer at once while the service stays quiet.
  template <class Start>
  Ending run(const CallRef& call, const char* what, Waits waits, Start start) {
    const std::chrono::milliseconds limit = waits == Waits::Person ? prompt_timeout_ : timeout_;
    CallThread& thread = CallThread::get();
    {
      std::lock_guard held(thread.lock);
      if (closed_) return Ending::Closed;
      if (still_quiet(thread)) return Ending::TimedOut;
    }
    thread.post([call, start = std::move(start)]() mutable { start(call); });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
      std::unique_lock held(thread.lock);
      thread.changed.wait_until(held, deadline, [&] { return call->done || closed_; });
      if (call->done) return Ending::Answered;
    }
    thread.post([call] { g_cancellable_cancel(call->cancellable); });
    std::lock_guard held(thread.lock);
    if (closed_) {
      kLog.info("a Secret Service call under way is left behind for the quit", {{"call", what}});
      return Ending::Closed;
    }
    if (waits == Waits::Person) {
      // A prompt the person left unanswered says nothing of the service itself.
      kLog.warn("the unlock prompt was not answered in time; the call is left behind",
                {{"call", what}, {"limit_ms", limit.count()}});
      return Ending::TimedOut;
    }
    kLog.warn(
        "the Secret Service did not answer in time; the call is left behind, and later calls "
        "answer unavailable at once until it answers",
        {{"call", what}, {"limit_ms", limit.count()}, {"quiet_ms", quiet_for_.count()}});
    quiet_until_ = std::chrono::steady_clock::now() + quiet_for_;
    quiet_signs_ = thread.signs;
    return Ending::TimedOut;
  }

  // Whether a call ran out of its time a short while ago and the service showed no sign of
  // answering since. Under CallThread::lock.
  bool still_quiet(const CallThread& thread) {
    if (!quiet_until_) return false;
    if (thread.signs == quiet_signs_ && std::chrono::steady_clock::now() < *quiet_until_) return true;
    quiet_until_.reset();
    return false;
  }

  std::string unlock_unanswered_text() const {
    return "系统钥匙串已锁定，解锁提示在 " + waited_text(prompt_timeout_) + "内没有得到回应";
  }

  std::string unanswered_text(Ending ending) const {
    if (ending == Ending::Closed) return "应用正在退出，不再等待系统钥匙串";
    return "系统钥匙串在 " + waited_text(timeout_) + "内没有应答";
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
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds prompt_timeout_;
  const std::chrono::milliseconds quiet_for_;
  bool closed_ = false;  // guarded by CallThread::lock
  // Until when calls answer at once, and the CallThread::signs of then. Under CallThread::lock.
  std::optional<std::chrono::steady_clock::time_point> quiet_until_;
  std::uint64_t quiet_signs_ = 0;
};

}  // namespace secret_service_detail

std::unique_ptr<Keyring> make_secret_service_keyring(std::string service, std::chrono::milliseconds timeout,
                                                     std::chrono::milliseconds prompt_timeout,
                                                     std::chrono::milliseconds quiet_for) {
  return std::make_unique<secret_service_detail::SecretServiceKeyring>(std::move(service), timeout,
                                                                       prompt_timeout, quiet_for);
}

}  // namespace shell
