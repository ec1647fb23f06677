// Installing the process-wide logger that log.hpp writes to.
#pragma once

#include <filesystem>

#include "base/log_writer.hpp"
#include "base/result.hpp"

namespace base {

// The NO_COLOR rule: colour unless the variable is set to a non-empty value.
bool console_colour_allowed(const char* no_color_value);

// Installs the process-wide logger: the daily file in `logs_dir` (which the caller
// creates) and standard output, with the filter from TILVARON_LOG and colour per
// NO_COLOR. An ErrorKind::Io error when the day's file cannot be opened. When a
// logger is installed already it is kept, and the answer is success.
Status init_logging(const std::filesystem::path& logs_dir);

// The same with every choice explicit.
Status init_logging(LogWriterOptions options);

// Returns once every event logged before the call has been written.
void flush_logging();

// For orderly shutdown and tests: writes what is queued, ends the writer thread and
// uninstalls the logger, so that events become no-ops and init_logging may run again.
void stop_logging();

}  // namespace base
