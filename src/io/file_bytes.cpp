#include "io/file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace mixfit {
namespace {

constexpr std::size_t kParallelMinimumBytes = std::size_t{1} << 20;
// Large buffers are aligned to huge pages and asked to be backed by them, where the system
// allows: the first touch of a page is then one fault per 2 MiB instead of per 4 KiB, which
// otherwise costs as much as copying the bytes.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

char* allocate(std::size_t capacity) {
  void* bytes = nullptr;
  if (capacity >= kHugePage) {
    const std::size_t rounded = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    bytes = std::aligned_alloc(kHugePage, rounded);
    if (bytes != nullptr) (void)::madvise(bytes, rounded, MADV_HUGEPAGE);
  } else {
    bytes = std::malloc(capacity);
  }
  if (bytes == nullptr) throw std::bad_alloc();
  return static_cast<char*>(bytes);
}

// Reads [begin, end) of `descriptor` into `to` with pread; false with errno in `error`, or when
// the file ended early (error 0).
bool readRange(int descriptor, char* to, std::size_t begin, std::size_t end, int& error) {
  while (begin < end) {
    const ssize_t got = ::pread(descriptor, to + begin, end - begin, static_cast<off_t>(begin));
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (got == 0) {
      error = 0;
      return false;
    }
    begin += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool FileBytes::read(const std::string& fileName, ThreadPool& pool, int& error, bool& opened) {
  opened = false;
  const int descriptor = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    error = errno;
    return false;
  }
  opened = true;
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  struct stat info {};
  std::size_t capacity = 1 << 16;
  size_ = 0;
  if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
    const auto size = static_cast<std::size_t>(info.st_size);
    // One byte more than the size, so that a file that grew shows as a read that goes on.
    capacity = size + 1;
    data_.reset(allocate(capacity));
    if (size >= kParallelMinimumBytes && pool.size() > 1) {
      const std::size_t parts = pool.size();
      std::atomic<int> failure{-1};
      pool.run([&](std::size_t worker) {
        int rangeError = 0;
        if (!readRange(descriptor, data_.get(), size * worker / parts, size * (worker + 1) / parts,
                       rangeError)) {
          failure.store(rangeError);
        }
      });
      if (failure.load() > 0) {
        error = failure.load();
        return false;
      }
      // A file that shrank while read: read again from the start, the sequential way below.
      if (failure.load() == 0 && ::lseek(descriptor, 0, SEEK_SET) != 0) {
        error = errno;
        return false;
      }
      if (failure.load() < 0) {
        size_ = size;
        if (::lseek(descriptor, static_cast<off_t>(size), SEEK_SET) < 0) {
          error = errno;
          return false;
        }
      }
    }
  } else {
    data_.reset(allocate(capacity));
  }
  for (;;) {
    if (size_ == capacity) {
      capacity *= 2;
      char* grown = static_cast<char*>(std::realloc(data_.get(), capacity));
      if (grown == nullptr) throw std::bad_alloc();
      (void)data_.release();
      data_.reset(grown);
    }
    const ssize_t got = ::read(descriptor, data_.get() + size_, capacity - size_);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (got == 0) break;
    size_ += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace mixfit
