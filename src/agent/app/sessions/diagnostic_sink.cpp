/*
 * Hands a line to the given sink, or to store_diagnostic when it is empty.
 */
#include "agent/app/sessions/diagnostic_sink.hpp"

#include "agent/app/sessions/session_store.hpp"

namespace agent::app {

void emit_diagnostic(const DiagnosticSink& sink, std::string_view line) {
  if (sink)
    sink(line);
  else
    store_diagnostic(line);
}

}  // namespace agent::app
