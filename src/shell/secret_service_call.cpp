#include "shell/secret_service_call.hpp"

#include <thread>
#include <utility>

#include "base/background.hpp"
#include "base/person_wait.hpp"

namespace shell::secret_service_detail {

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

CallThread& CallThread::get() {
  // Never destroyed: the thread still runs while the process's static objects go away.
  static CallThread* const kThread = new CallThread();
  return *kThread;
}

CallThread::CallThread() : context_(g_main_context_new()) {
  base::start_thread("keyring call thread", [context = context_] {
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
  post([this] { watch.start(); });
}

void CallThread::post(std::function<void()> work) {
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Nothing may unwind through GLib's frames: what the work throws is logged, and the thread
        // goes on with the next work (a caller waiting on it ends by its own deadline).
        (void)base::run_job("keyring call", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Call::~Call() {
  if (secret != nullptr) secret_password_free(secret);
  if (error != nullptr) g_error_free(error);
  g_object_unref(cancellable);
}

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

Ending CallDeadlines::run(const CallRef& call, const char* what, std::function<void(CallRef)> start) {
  CallThread& thread = CallThread::get();
  {
    std::lock_guard held(thread.lock);
    if (closed_) return Ending::Closed;
    if (quiet_.holds(thread.watch.signs())) return Ending::TimedOut;
  }
  thread.post([call, start = std::move(start)]() mutable { start(call); });
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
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
  kLog.warn(
      "the Secret Service did not answer in time; the call is left behind, and later calls "
      "answer unavailable at once until it answers",
      {{"call", what}, {"limit_ms", timeout_.count()}, {"quiet_ms", quiet_.length().count()}});
  quiet_.begin(thread.watch.signs());
  return Ending::TimedOut;
}

Ending CallDeadlines::ask_person(CallRef& unlock, std::function<void(CallRef)> start) {
  CallThread& thread = CallThread::get();
  bool asks = false;
  {
    std::lock_guard held(thread.lock);
    if (closed_) return Ending::Closed;
    if (open_unlock_ == nullptr || open_unlock_->done) {
      open_unlock_ = std::make_shared<Call>();
      asks = true;
    }
    unlock = open_unlock_;
  }
  if (asks) thread.post([unlock, start = std::move(start)]() mutable { start(unlock); });
  base::about_to_wait_for_person();
  const auto deadline = std::chrono::steady_clock::now() + prompt_timeout_;
  std::unique_lock held(thread.lock);
  thread.changed.wait_until(held, deadline, [&] { return unlock->done || closed_; });
  if (unlock->done) return Ending::Answered;
  if (closed_) {
    kLog.info("the quit stops waiting for the unlock prompt; it stays open for the person");
    return Ending::Closed;
  }
  kLog.warn("the unlock prompt was not answered in time; it stays open for the person",
            {{"limit_ms", prompt_timeout_.count()}, {"shown_for_this_read", asks}});
  return Ending::TimedOut;
}

void CallDeadlines::close() {
  CallThread& thread = CallThread::get();
  {
    std::lock_guard held(thread.lock);
    closed_ = true;
  }
  thread.changed.notify_all();
}

std::string waited_text(std::chrono::milliseconds timeout) {
  if (timeout.count() >= 60000 && timeout.count() % 60000 == 0)
    return std::to_string(timeout.count() / 60000) + " 分钟";
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " 秒";
  return std::to_string(timeout.count()) + " 毫秒";
}

}  // namespace shell::secret_service_detail
