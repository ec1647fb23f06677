#include "shell/secret_service_proxy.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/background.hpp"

namespace shell::secret_service_detail {

GQuark prompt_error_quark() { return g_quark_from_static_string("quorvel-keyring-prompt-error"); }

namespace {

constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

// One prompt the service asked for, run to its one completion: the service's Completed signal,
// its leaving the bus, an error of its Prompt call, or the cancellation of the call it serves.
struct PromptRun {
  GTask* task = nullptr;  // until it is answered
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;  // where the task was made (the call thread's)
  std::string owner;                // the service's unique name when the prompt began
  std::string path;
  GVariantType* return_type = nullptr;
  GCancellable* cancellable = nullptr;
  guint completed_signal = 0;
  guint owner_watch = 0;
  gulong cancelled_handler = 0;

  ~PromptRun() {
    if (return_type != nullptr) g_variant_type_free(return_type);
    if (cancellable != nullptr) g_object_unref(cancellable);
    if (context != nullptr) g_main_context_unref(context);
    if (bus != nullptr) g_object_unref(bus);
  }
};
using PromptRef = std::shared_ptr<PromptRun>;

// A PromptRef of its own for each thing that may call back, freed when it no longer can.
gpointer hold(const PromptRef& run) { return new PromptRef(run); }
void release(gpointer data) { delete static_cast<PromptRef*>(data); }
const PromptRef& held(gpointer data) { return *static_cast<PromptRef*>(data); }

// Answers the prompt once: `result` (taken) or `error` (taken); whatever comes after is dropped.
// Never from inside the cancellable's own handler (its disconnection would wait for itself).
void answer(const PromptRef& run, GVariant* result, GError* error) {
  if (run->task == nullptr) {
    if (result != nullptr) g_variant_unref(result);
    if (error != nullptr) g_error_free(error);
    return;
  }
  GTask* task = run->task;
  run->task = nullptr;
  if (run->completed_signal != 0) g_dbus_connection_signal_unsubscribe(run->bus, run->completed_signal);
  run->completed_signal = 0;
  if (run->owner_watch != 0) g_bus_unwatch_name(run->owner_watch);
  run->owner_watch = 0;
  if (run->cancelled_handler != 0) g_cancellable_disconnect(run->cancellable, run->cancelled_handler);
  run->cancelled_handler = 0;
  if (error != nullptr) {
    g_task_return_error(task, error);
  } else {
    g_task_return_pointer(task, result, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  }
  g_object_unref(task);
}

void answer_later(const PromptRef& run, GError* error) {
  struct Later {
    PromptRef run;
    GError* error;
  };
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        // What leaves it is logged: it must not unwind through the main loop, which would end it.
        base::run_job("keyring prompt answer",
                      [later] { answer(later->run, nullptr, std::exchange(later->error, nullptr)); });
        return G_SOURCE_REMOVE;
      },
      new Later{run, error},
      [](gpointer data) {
        auto* later = static_cast<Later*>(data);
        if (later->error != nullptr) g_error_free(later->error);
        delete later;
      });
  g_source_attach(idle, run->context);
  g_source_unref(idle);
}

GError* prompt_error(PromptError code, const char* text) {
  return g_error_new_literal(prompt_error_quark(), static_cast<int>(code), text);
}

void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant* parameters, gpointer data) {
  const PromptRef& run = held(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
    return answer(run, nullptr, prompt_error(PromptError::Unexpected, "unexpected Completed signal"));
  gboolean dismissed = FALSE;
  GVariant* result = nullptr;
  g_variant_get(parameters, "(bv)", &dismissed, &result);
  if (run->return_type == nullptr || g_variant_is_of_type(result, run->return_type))
    return answer(run, result, nullptr);  // a dismissed unlock answers that it unlocked nothing
  g_variant_unref(result);
  answer(run, nullptr,
         dismissed ? prompt_error(PromptError::Dismissed, "the prompt was dismissed")
                   : prompt_error(PromptError::Unexpected, "the prompt answered a value of another type"));
}

void on_owner_gone(GDBusConnection*, const gchar*, gpointer data) {
  answer(held(data), nullptr, prompt_error(PromptError::Gone, "the service left while its prompt was open"));
}

void on_prompt_called(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PromptRef> run(static_cast<PromptRef*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  // A prompt shown waits for its Completed signal; one the service refused to show has ended.
  if (error != nullptr) answer(*run, nullptr, error);
}

// The call the prompt serves was given up: it ends at once, and the prompt stays with the
// person. Inside g_cancellable_cancel, so the answer waits for the next turn of the loop.
void on_cancelled(GCancellable*, gpointer data) {
  answer_later(held(data), g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the call was given up"));
}

}  // namespace

struct KeyringService {
  SecretService parent;
};
struct KeyringServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(KeyringService, keyring_service, SECRET_TYPE_SERVICE)

namespace {

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  auto run = std::make_shared<PromptRun>();
  run->task = g_task_new(self, cancellable, callback, user_data);
  g_task_set_check_cancellable(run->task, FALSE);
  GDBusProxy* proxy = G_DBUS_PROXY(prompt);
  run->bus = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(proxy)));
  run->context = g_main_context_ref_thread_default();
  run->path = g_dbus_proxy_get_object_path(proxy);
  if (return_type != nullptr) run->return_type = g_variant_type_copy(return_type);
  gchar* owner = g_dbus_proxy_get_name_owner(proxy);
  if (owner == nullptr)
    return answer_later(run, prompt_error(PromptError::Gone, "the service has no owner on the bus"));
  run->owner = owner;
  g_free(owner);
  // Only the service that made the prompt may complete it.
  run->completed_signal = g_dbus_connection_signal_subscribe(
      run->bus, run->owner.c_str(), kPromptInterface, "Completed", run->path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_completed, hold(run), release);
  run->owner_watch =
      g_bus_watch_name_on_connection(run->bus, run->owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                     on_owner_gone, hold(run), release);
  if (cancellable != nullptr) {
    run->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    run->cancelled_handler = g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), hold(run), release);
    if (g_cancellable_is_cancelled(cancellable)) return;  // given up already: answered next turn
  }
  // The service answers Prompt at once and Completed when the person has answered: no reply
  // deadline of the bus's own applies.
  g_dbus_connection_call(run->bus, run->owner.c_str(), run->path.c_str(), kPromptInterface, "Prompt",
                         g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT,
                         nullptr, on_prompt_called, hold(run));
}

GVariant* prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Every call of the keyring is asynchronous; a prompt run synchronously would hold the call thread.
GVariant* prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "prompts run asynchronously only");
  return nullptr;
}

// The service object of the current owner of the name, and that owner. On the call thread only.
struct ServiceSlot {
  SecretService* service = nullptr;
  std::string owner;
};

ServiceSlot& slot() {
  static ServiceSlot* const kSlot = new ServiceSlot();  // as long as the call thread
  return *kSlot;
}

using ServiceThen = std::function<void(SecretService*, GError*)>;

// A call that found no service open opens one of its own (so that a service that does not
// answer holds up that call only); the first that opens is kept for the calls after it.
void on_opened(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ServiceThen> then(static_cast<ServiceThen*>(data));
  GError* error = nullptr;
  SecretService* service = secret_service_open_finish(result, &error);
  if (service == nullptr) return (*then)(nullptr, error);
  ServiceSlot& kept = slot();
  if (kept.service == nullptr) {
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    if (owner != nullptr) {
      kept.service = SECRET_SERVICE(g_object_ref(service));
      kept.owner = owner;
      g_free(owner);
    }
  }
  (*then)(service, nullptr);
  g_object_unref(service);
}

}  // namespace

void keyring_service_init(KeyringService*) {}

void keyring_service_class_init(KeyringServiceClass* klass) {
  SecretServiceClass* service_class = SECRET_SERVICE_CLASS(klass);
  service_class->prompt_async = prompt_async;
  service_class->prompt_finish = prompt_finish;
  service_class->prompt_sync = prompt_sync;
}

void with_service(GCancellable* cancellable,
                  std::function<void(SecretService* service, GError* error)> then) {
  ServiceSlot& kept = slot();
  if (kept.service != nullptr) {
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(kept.service));
    const bool same = owner != nullptr && kept.owner == owner;
    g_free(owner);
    if (same) return then(kept.service, nullptr);
    g_clear_object(&kept.service);  // the calls still using it hold it themselves
  }
  secret_service_open(keyring_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable,
                      on_opened, new ServiceThen(std::move(then)));
}

}  // namespace shell::secret_service_detail
