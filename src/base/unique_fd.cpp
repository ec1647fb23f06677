/*
 * Closes the descriptor held, if any, before storing the next.
 */
#include "base/unique_fd.hpp"

#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace base
