// One extraction run: a hidden agent session that exists only in memory, offered only the six
// file tools fenced into the project's memory directory, at most 5 steps under policy auto on the
// job's model. Afterwards the facts get their origin session and canonical form, MEMORY.md is
// rebuilt, one line goes to the extraction log, and the session's slot is updated: the cursor moves
// only when the run succeeded, and a job that waited meanwhile starts next.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "agent/app/memory/memory_extraction.hpp"

namespace agent::app {

inline constexpr std::uint64_t kExtractionMaxSteps = 5;
inline constexpr std::string_view kExtractionSessionPrefix = "mem-extract-";

// Starts memory_extraction_run detached on the state's runtime and returns at once. The slot of the
// job's session must already be marked running with `token` as its cancel token.
void spawn_memory_extraction(std::shared_ptr<ExtractionState> state, ExtractionJob job, CancelToken token);

// The run's body; it ends by updating the slot (and spawning the next job when one waits).
boost::asio::awaitable<void> memory_extraction_run(std::shared_ptr<ExtractionState> state, ExtractionJob job,
                                                   CancelToken token);

}  // namespace agent::app
