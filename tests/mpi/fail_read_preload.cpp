// Loaded into the ranks of a test job (LD_PRELOAD): every pread of the rank named by
// MIXFIT_TEST_FAILING_RANK (its OMPI_COMM_WORLD_RANK) fails with EIO, as a disk or network file
// system fault would. Every other rank, and every other call, goes to the C library.
#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool thisRankFails() {
  const char* failing = std::getenv("MIXFIT_TEST_FAILING_RANK");
  const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
  return failing != nullptr && rank != nullptr && std::strcmp(failing, rank) == 0;
}

using Pread = ssize_t (*)(int, void*, size_t, off_t);

}  // namespace

extern "C" {

ssize_t pread(int descriptor, void* buffer, size_t count, off_t offset) {
  if (thisRankFails()) {
    errno = EIO;
    return -1;
  }
  static const auto real = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, "pread"));
  return real(descriptor, buffer, count, offset);
}

ssize_t pread64(int descriptor, void* buffer, size_t count, off_t offset) {
  return pread(descriptor, buffer, count, offset);
}

}  // extern "C"
