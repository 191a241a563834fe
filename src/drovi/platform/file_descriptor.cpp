/*
 * Closes a held descriptor once and hands back errno as a value.
 */
#include "drovi/platform/file_descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace drovi {

int FileDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  return result;
}

}  // namespace drovi
