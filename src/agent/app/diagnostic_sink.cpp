#include "agent/app/diagnostic_sink.hpp"

#include "agent/app/session_store.hpp"

namespace agent::app {

void emit_diagnostic(const DiagnosticSink& sink, std::string_view line) {
  if (sink)
    sink(line);
  else
    store_diagnostic(line);
}

}  // namespace agent::app
