// Where a service's one-line diagnostics go: the sink its owner gave (tests collect the lines), else
// standard error.
#pragma once

#include <functional>
#include <string_view>

namespace agent::app {

using DiagnosticSink = std::function<void(std::string_view line)>;

void emit_diagnostic(const DiagnosticSink& sink, std::string_view line);

}  // namespace agent::app
