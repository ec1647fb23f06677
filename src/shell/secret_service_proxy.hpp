// The Secret Service as every keyring call reaches it: one libsecret service object while one
// program owns the service's bus name, of a type of our own that runs the service's prompts
// itself. libsecret's own prompt handling may finish a prompt twice, or without an error, when the
// prompt is cancelled or the service leaves while it is open (GLib's criticals, then freed memory
// used again); here each prompt finishes once, with its result or an error, and no prompt is
// dismissed: a desktop keyring daemon may end when one of its unlock prompts is dismissed while it
// is shown, so a prompt nobody waits for any more stays for the person to answer.
#pragma once

#include <functional>

#include "shell/secret_service_call.hpp"

namespace shell::secret_service_detail {

// The errors a prompt ends with besides the service's own (PROMPT_ERROR below).
enum class PromptError : int {
  Gone = 1,        // the service left the bus while its prompt was open
  Dismissed = 2,   // dismissed, with nothing the call could take for an answer
  Unexpected = 3,  // an answer of another shape than the call expects
};
GQuark prompt_error_quark();

// Hands `then` the service (opened with a session at the first call, again after its name has
// changed owner: a new owner knows nothing of the old one's sessions), or, when it cannot be
// opened (or `cancellable` gives up the opening), the error, which `then` owns. `then` holds a
// reference of its own to keep the service. On the call thread.
void with_service(GCancellable* cancellable, std::function<void(SecretService* service, GError* error)> then);

}  // namespace shell::secret_service_detail
