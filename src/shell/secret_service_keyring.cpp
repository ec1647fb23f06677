#include <libsecret/secret.h>

#include "shell/keyring.hpp"

namespace shell {
namespace secret_service_detail {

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

// One asynchronous call run to its end on a private main context of this thread, so
// that neither the GTK main loop nor a password prompt can hold the caller for ever.
struct PendingCall {
  GMainContext* context = nullptr;
  GCancellable* cancellable = nullptr;
  bool done = false;
  bool timed_out = false;
  gchar* secret = nullptr;  // lookup
  gboolean ok = FALSE;      // store, clear
  GError* error = nullptr;
};

gboolean on_deadline(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->timed_out = true;
  g_cancellable_cancel(call->cancellable);
  return G_SOURCE_REMOVE;
}

void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->secret = secret_password_lookup_finish(result, &call->error);
  call->done = true;
}

void on_store(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->ok = secret_password_store_finish(result, &call->error);
  call->done = true;
}

void on_clear(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->ok = secret_password_clear_finish(result, &call->error);
  call->done = true;
}

template <class Start>
void run_call(PendingCall& call, std::chrono::milliseconds timeout, Start start) {
  call.context = g_main_context_new();
  call.cancellable = g_cancellable_new();
  g_main_context_push_thread_default(call.context);
  GSource* deadline = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(deadline, on_deadline, &call, nullptr);
  g_source_attach(deadline, call.context);
  start();
  while (!call.done) g_main_context_iteration(call.context, TRUE);
  g_source_destroy(deadline);
  g_source_unref(deadline);
  // Let libsecret finish its own clean-up callbacks queued on this context.
  while (g_main_context_iteration(call.context, FALSE)) {
  }
  g_main_context_pop_thread_default(call.context);
  g_object_unref(call.cancellable);
  g_main_context_unref(call.context);
}

std::string error_text(const PendingCall& call) {
  if (call.timed_out) return "the credential store did not answer in time";
  if (call.error != nullptr && call.error->message != nullptr) return call.error->message;
  return "the credential store failed";
}

class SecretServiceKeyring final : public Keyring {
 public:
  SecretServiceKeyring(std::string service, std::chrono::milliseconds timeout)
      : service_(std::move(service)), timeout_(timeout) {}

  KeyringRead read(std::string_view user) override {
    PendingCall call;
    const std::string name(user);
    run_call(call, timeout_, [&] {
      secret_password_lookup(schema(), call.cancellable, on_lookup, &call, "service", service_.c_str(),
                             "user", name.c_str(), nullptr);
    });
    KeyringRead out;
    if (call.error != nullptr || call.timed_out) {
      out.outcome = KeyringRead::Outcome::Unavailable;
      out.error = error_text(call);
    } else if (call.secret == nullptr) {
      out.outcome = KeyringRead::Outcome::Absent;
    } else {
      out.outcome = KeyringRead::Outcome::Found;
      out.secret = call.secret;
    }
    if (call.secret != nullptr) secret_password_free(call.secret);
    if (call.error != nullptr) g_error_free(call.error);
    return out;
  }

  base::Status write(std::string_view user, std::string_view secret) override {
    PendingCall call;
    const std::string name(user);
    const std::string value(secret);
    const std::string label = service_ + " " + name;
    run_call(call, timeout_, [&] {
      secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                            call.cancellable, on_store, &call, "service", service_.c_str(), "user",
                            name.c_str(), nullptr);
    });
    return finish_status(call);
  }

  base::Status remove(std::string_view user) override {
    PendingCall call;
    const std::string name(user);
    run_call(call, timeout_, [&] {
      secret_password_clear(schema(), call.cancellable, on_clear, &call, "service", service_.c_str(), "user",
                            name.c_str(), nullptr);
    });
    return finish_status(call);  // FALSE without an error: nothing was stored
  }

 private:
  static base::Status finish_status(PendingCall& call) {
    if (call.error != nullptr || call.timed_out) {
      std::string text = error_text(call);
      if (call.error != nullptr) g_error_free(call.error);
      return base::fail(text, call.timed_out ? base::ErrorKind::Timeout : base::ErrorKind::Io);
    }
    return {};
  }

  std::string service_;
  std::chrono::milliseconds timeout_;
};

}  // namespace secret_service_detail

std::unique_ptr<Keyring> make_secret_service_keyring(std::string service, std::chrono::milliseconds timeout) {
  return std::make_unique<secret_service_detail::SecretServiceKeyring>(std::move(service), timeout);
}

}  // namespace shell
