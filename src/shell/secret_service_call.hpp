// The keyring's calls into libsecret: the one thread on which they all run, the record each call
// answers into, and the deadline by which its caller stops waiting for that answer.
#pragma once

// The path-level calls (search, unlock and read by object path) let a read tell a locked entry
// from an absent one; libsecret marks them as not yet frozen.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "shell/secret_service_watch.hpp"

namespace shell::secret_service_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::shell::keyring"};

// The entries' schema: one secret per user name under one service.
const SecretSchema* schema();

// The thread on which every libsecret call runs, on a main context of its own that it iterates
// for the life of the process. Nothing ever waits for it to end: a call may stay open for long (an
// unlock prompt stays with the person until they answer it, a service that does not answer keeps
// a call until the bus gives up), and such a call holds nothing but its own record here while its
// caller and the application's quit go on.
class CallThread {
 public:
  static CallThread& get();

  // Runs `work` on the thread, in the order posted; what it throws is logged and the thread goes on.
  void post(std::function<void()> work);

  std::mutex lock;                  // guards every Call's results and every keyring's closed flag
  std::condition_variable changed;  // a call finished, or a keyring was closed
  ServiceWatch watch{lock, changed};

 private:
  CallThread();

  GMainContext* const context_;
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
  ~Call();
};
using CallRef = std::shared_ptr<Call>;

// libsecret's callbacks end here, on the call thread; `data` is a CallRef of their own.
void finish(gpointer data, gchar* secret, GError* error);

enum class Ending { Answered, TimedOut, Closed };

// The deadlines of one keyring's calls: a silent call waits `timeout`, the person at an unlock
// prompt `prompt_timeout`, each at most until the keyring is closed. A silent call not answered by
// then starts the quiet spell, during which later calls answer at once.
class CallDeadlines {
 public:
  CallDeadlines(std::chrono::milliseconds timeout, std::chrono::milliseconds prompt_timeout,
                std::chrono::milliseconds quiet_for)
      : timeout_(timeout), prompt_timeout_(prompt_timeout), quiet_(quiet_for) {}

  std::chrono::milliseconds timeout() const { return timeout_; }
  std::chrono::milliseconds prompt_timeout() const { return prompt_timeout_; }

  // Starts the call on the call thread and waits for its answer until the deadline or the close,
  // whichever comes first. A call not answered by then is cancelled and left behind.
  Ending run(const CallRef& call, const char* what, std::function<void(CallRef)> start);

  // Waits for the person's answer to an unlock prompt: the one this keyring asked for and that is
  // still open (a read before gave up waiting for it), else a new one that `start` begins, into
  // `unlock`. An unlock is never given up: a prompt that nobody waits for any more stays with the
  // person, and a later read that would ask waits for it rather than show a second one. The
  // silence of the person says nothing of the service itself: it starts no quiet spell.
  Ending ask_person(CallRef& unlock, std::function<void(CallRef)> start);

  // Every call under way answers at once as closed, and so does every later one.
  void close();

 private:
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds prompt_timeout_;
  bool closed_ = false;  // under CallThread::lock
  QuietSpell quiet_;     // under CallThread::lock
  CallRef open_unlock_;  // the last unlock asked for; under CallThread::lock
};

// How long a wait was, in the words the causes use ("5 秒", "3 分钟").
std::string waited_text(std::chrono::milliseconds timeout);

}  // namespace shell::secret_service_detail
