#include "io/file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

bool FileBytes::read(const std::string& fileName, ThreadPool& pool, int& error, bool& opened,
                     std::uint64_t sizeBound) {
  opened = false;
  size_ = 0;
  int descriptor = -1;
  if (fileName == "-") {
    descriptor = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  } else {
    // A blocking open: a FIFO is read once its writer has come, as the text reader does.
    do {
      descriptor = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
  }
  if (descriptor < 0) {
    error = errno;
    return false;
  }
  opened = true;
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  // The first bytes tell a compressed file, as for the text reader (io/text_scanner.hpp). They
  // are read, not peeked at, since pipes cannot be.
  char head[kMagicBytes];
  std::size_t headBytes = 0;
  while (headBytes < kMagicBytes) {
    const ssize_t count = ::read(descriptor, head + headBytes, kMagicBytes - headBytes);
    if (count > 0) {
      headBytes += static_cast<std::size_t>(count);
    } else if (count == 0 || errno != EINTR) {
      if (count < 0) {
        error = errno;
        return false;
      }
      break;
    }
  }
  const Compression compression = compressionOf(std::string_view(head, headBytes));
  if (compression != Compression::none) {
    readDecompressed(compression, descriptor, std::string(head, headBytes), fileName, sizeBound);
    return true;
  }
  struct stat info {};
  std::size_t capacity = 1 << 16;
  if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
    const auto size = static_cast<std::size_t>(info.st_size);
    // One byte more than the size, so that a file that grew shows as a read that goes on.
    capacity = std::max(size, headBytes) + 1;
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
      if (failure.load() == 0) {
        if (::lseek(descriptor, 0, SEEK_SET) != 0) {
          error = errno;
          return false;
        }
        headBytes = 0;
      } else {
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
  if (size_ == 0) {
    std::memcpy(data_.get(), head, headBytes);
    size_ = headBytes;
  }
  for (;;) {
    if (size_ == capacity) grow(capacity);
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

void FileBytes::grow(std::size_t& capacity) {
  capacity *= 2;
  char* grown = static_cast<char*>(std::realloc(data_.get(), capacity));
  if (grown == nullptr) throw std::bad_alloc();
  (void)data_.release();
  data_.reset(grown);
}

void FileBytes::readDecompressed(Compression compression, int descriptor, std::string head,
                                 const std::string& fileName, std::uint64_t sizeBound) {
  Decompression stream(compression, descriptor, std::move(head), fileName, sizeBound);
  std::size_t capacity = 1 << 16;
  data_.reset(allocate(capacity));
  for (;;) {
    if (size_ == capacity) grow(capacity);
    const std::size_t got = stream.readSome(data_.get() + size_, capacity - size_);
    if (got == 0) break;
    size_ += got;
  }
  // A damaged or cut stream, or one past the size bound, is an error naming the file.
  stream.finish();
}

}  // namespace mixfit
