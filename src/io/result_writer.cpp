#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "io/number_format.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

[[noreturn]] void failWrite(const std::string& path, const char* what, int error) {
  throw MixfitError(path + ": " + what + " the result file (" + std::strerror(error) + ")",
                    kExitDataError);
}

// Writes all of `size` bytes, or fails with the system's reason.
void writeAll(int descriptor, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t written = ::write(descriptor, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failWrite(path, "cannot write", errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Closes the descriptor when the writer leaves early.
struct DescriptorGuard {
  int descriptor;
  ~DescriptorGuard() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

}  // namespace

void GaussianMixture::writeResults(std::string testFileName) const {
  const std::string path = testFileName + ".out";
  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting for one.
  DescriptorGuard file{
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666)};
  if (file.descriptor < 0) failWrite(path, "cannot create", errno);
  int flags = ::fcntl(file.descriptor, F_GETFL);
  if (flags >= 0) ::fcntl(file.descriptor, F_SETFL, flags & ~O_NONBLOCK);

  const long long used = usedRowCount(testRows.rowCount());
  const std::size_t d = testRows.width();
  const std::size_t k = testPosteriors.width();
  std::vector<char> line;
  for (long long row = 0; row < used; ++row) {
    const auto j = static_cast<std::size_t>(row);
    std::string_view label = testLabels[j];
    line.resize((d + k) * (kFormattedNumberCapacity + 1) + label.size() + 2);
    char* out = line.data();
    for (double value : testRows[j]) {
      out = formatNumber(value, out);
      *out++ = ' ';
    }
    std::memcpy(out, label.data(), label.size());
    out += label.size();
    *out++ = ' ';
    for (double posterior : testPosteriors[j]) {
      out = formatNumber(posterior, out);
      *out++ = ' ';
    }
    *out++ = '\n';
    // Each line reaches the file the moment it is complete.
    writeAll(file.descriptor, line.data(), static_cast<std::size_t>(out - line.data()), path);
  }
  int descriptor = file.descriptor;
  file.descriptor = -1;
  if (::close(descriptor) != 0) failWrite(path, "cannot close", errno);
}

}  // namespace mixfit
