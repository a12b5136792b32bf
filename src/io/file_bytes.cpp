#include "io/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace mixfit {

bool FileBytes::read(const std::string& fileName, int& error, bool& opened) {
  opened = false;
  const int descriptor = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    error = errno;
    return false;
  }
  opened = true;
  struct stat info {};
  std::size_t capacity = 1 << 16;
  if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
    // One byte more than the size, so that a file that grew shows as a read that goes on.
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  char* bytes = static_cast<char*>(std::malloc(capacity));
  if (bytes == nullptr) {
    ::close(descriptor);
    throw std::bad_alloc();
  }
  data_.reset(bytes);
  size_ = 0;
  for (;;) {
    if (size_ == capacity) {
      capacity *= 2;
      char* grown = static_cast<char*>(std::realloc(data_.get(), capacity));
      if (grown == nullptr) {
        ::close(descriptor);
        throw std::bad_alloc();
      }
      (void)data_.release();
      data_.reset(grown);
    }
    const ssize_t got = ::read(descriptor, data_.get() + size_, capacity - size_);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      ::close(descriptor);
      return false;
    }
    if (got == 0) break;
    size_ += static_cast<std::size_t>(got);
  }
  ::close(descriptor);
  return true;
}

}  // namespace mixfit
