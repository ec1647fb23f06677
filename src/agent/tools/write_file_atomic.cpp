/*
 * Writes a tool's bytes to a target through the shared atomic writer, fixing the tool temp-file
 * naming and exclusive mode.
 */
#include "agent/tools/write_file_atomic.hpp"

#include "base/atomic_file.hpp"

namespace agent {

base::Status write_file_atomic(const std::filesystem::path& target, base::ByteView bytes) {
  return base::write_atomic(target, bytes,
                            base::AtomicWriteOptions{.naming = base::TempNaming::Tool, .exclusive = true});
}

}  // namespace agent
