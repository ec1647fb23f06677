#include "shell/secret_service_search.hpp"

#include "shell/secret_service_proxy.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace shell::secret_service_detail {
namespace {

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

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

// Asks the object at `path` for one of its properties, itself (a cached one may be out of date);
// `then` takes the step back with the reply.
void ask_property(std::unique_ptr<Lookup> step, const std::string& path, const char* iface, const char* name,
                  GAsyncReadyCallback then) {
  Lookup* raw = step.get();
  g_dbus_connection_call(raw->bus, g_dbus_proxy_get_name(G_DBUS_PROXY(raw->service)), path.c_str(),
                         "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, raw->call->cancellable, then,
                         step.release());
}

// The value ask_property answered; none when the call failed, and the lookup has ended then with
// its error (`step` is gone).
Variant property_of(std::unique_ptr<Lookup>& step, GAsyncResult* result) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(step->bus, result, &error);
  if (reply == nullptr) {
    Lookup::end(std::move(step), nullptr, error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return Variant(value);
}

void lookup_ask_next_collection(std::unique_ptr<Lookup> step);

void on_collection_locked(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> step(static_cast<Lookup*>(data));
  const Variant value = property_of(step, result);
  if (!value) return;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get()))
    step->locked.push_back(step->collections.back());
  step->collections.pop_back();
  lookup_ask_next_collection(std::move(step));
}

void lookup_ask_next_collection(std::unique_ptr<Lookup> step) {
  if (step->collections.empty()) return Lookup::end(std::move(step), nullptr, nullptr);
  const std::string path = step->collections.back();
  ask_property(std::move(step), path, "org.freedesktop.Secret.Collection", "Locked", on_collection_locked);
}

void on_collections(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> step(static_cast<Lookup*>(data));
  const Variant value = property_of(step, result);
  if (!value) return;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
    gsize count = 0;
    const gchar** paths = g_variant_get_objv(value.get(), &count);
    for (gsize i = 0; i < count; ++i) step->collections.emplace_back(paths[i]);
    g_free(paths);
  }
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
  const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(step->service));
  ask_property(std::move(step), path, "org.freedesktop.Secret.Service", "Collections", on_collections);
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
  const Variant value = property_of(step, result);
  if (!value) return;
  const gchar* user = nullptr;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE("a{ss}")) &&
      g_variant_lookup(value.get(), "user", "&s", &user) && step->wanted.contains(user)) {
    const bool seen = std::ranges::any_of(step->items, [&](const auto& item) { return item.second == user; });
    if (!seen) step->items.emplace_back(step->unread_items.back(), user);  // the first listed wins
  }
  step->unread_items.pop_back();
  several_ask_next_item(std::move(step));
}

// Asks each unlocked item for its attributes, then reads the secrets of the wanted ones at once.
void several_ask_next_item(std::unique_ptr<Lookup> step) {
  if (!step->unread_items.empty()) {
    const std::string path = step->unread_items.back();
    return ask_property(std::move(step), path, "org.freedesktop.Secret.Item", "Attributes",
                        on_item_attributes);
  }
  if (step->items.empty()) return several_done(std::move(step));
  Lookup* raw = step.get();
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

void lookup_in(std::unique_ptr<Lookup> step, SecretService* service, GError* error) {
  if (service == nullptr) return Lookup::end(std::move(step), nullptr, error);
  step->service = SECRET_SERVICE(g_object_ref(service));
  step->bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(step->service));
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

void unlock_in(std::unique_ptr<Unlock> step, SecretService* service, GError* error) {
  if (service == nullptr) return finish(new CallRef(step->call), nullptr, error);
  step->service = SECRET_SERVICE(g_object_ref(service));
  std::vector<const gchar*> paths;
  for (const auto& path : step->paths) paths.push_back(path.c_str());
  paths.push_back(nullptr);
  Unlock* raw = step.get();
  secret_service_unlock_dbus_paths(raw->service, paths.data(), raw->call->cancellable, on_unlocked,
                                   step.release());
}

}  // namespace

void start_lookup(CallRef call, const std::string& service_name, const std::string& user,
                  std::set<std::string> wanted) {
  auto step = std::make_unique<Lookup>();
  step->call = std::move(call);
  step->service_name = service_name;
  step->user = user;
  step->wanted = std::move(wanted);
  GCancellable* cancellable = step->call->cancellable;
  with_service(cancellable, [raw = step.release()](SecretService* service, GError* error) {
    lookup_in(std::unique_ptr<Lookup>(raw), service, error);
  });
}

void start_unlock(CallRef call, std::vector<std::string> paths) {
  auto step = std::make_unique<Unlock>();
  step->call = std::move(call);
  step->paths = std::move(paths);
  GCancellable* cancellable = step->call->cancellable;
  with_service(cancellable, [raw = step.release()](SecretService* service, GError* error) {
    unlock_in(std::unique_ptr<Unlock>(raw), service, error);
  });
}

}  // namespace shell::secret_service_detail
