#include "io/result_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

// ---------------------------------------------------------------------------------------------
// The new file that a signal removes. The handler may run on any thread of the process, so the
// name lives in static storage and the flag is a lock-free atomic: the handler reads both and
// calls only unlink and raise, which are async-signal-safe.

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = sizeof kCleanedSignals / sizeof kCleanedSignals[0];

char temporaryName[PATH_MAX + 32];
std::atomic<bool> temporaryArmed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct sigaction previousActions[kSignalCount];
bool handlerInstalled[kSignalCount];

// Holds the cleaned signals back from the calling thread while the new file's name and the
// file itself change together (created, or renamed into place), so that the handler never sees
// a name that is not, or no longer, this run's file. The pool's workers never take these
// signals, so a held signal waits for this thread and is handled when the hold ends.
class CleanedSignalsHeld {
public:
  CleanedSignalsHeld() {
    sigset_t cleaned;
    sigemptyset(&cleaned);
    for (int signalNumber : kCleanedSignals) sigaddset(&cleaned, signalNumber);
    held_ = ::pthread_sigmask(SIG_BLOCK, &cleaned, &previous_) == 0;
  }
  CleanedSignalsHeld(const CleanedSignalsHeld&) = delete;
  CleanedSignalsHeld& operator=(const CleanedSignalsHeld&) = delete;
  ~CleanedSignalsHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

private:
  sigset_t previous_;
  bool held_ = false;
};

extern "C" void removeTemporaryAndStop(int signalNumber) {
  if (temporaryArmed.load()) ::unlink(temporaryName);
  // SA_RESETHAND has put back the default action; the signal is blocked while this handler
  // runs, so the raised one arrives as soon as it returns and ends the process as it would have.
  ::raise(signalNumber);
}

void installHandlers() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    handlerInstalled[i] = false;
    if (::sigaction(kCleanedSignals[i], nullptr, &current) != 0) continue;
    // A signal that the caller ignores (nohup, a background job) stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndStop;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int other : kCleanedSignals) sigaddset(&action.sa_mask, other);
    handlerInstalled[i] = ::sigaction(kCleanedSignals[i], &action, &previousActions[i]) == 0;
  }
}

void restoreHandlers() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (handlerInstalled[i]) ::sigaction(kCleanedSignals[i], &previousActions[i], nullptr);
    handlerInstalled[i] = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Names.

// The folder part of `path` with its final "/", or "" for a name in the current folder.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// `path` with every symbolic link of its last component followed, as open() would follow them.
// Sets `error` to ELOOP for a chain that does not end.
std::string resolveLinks(const std::string& path, int& error) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX), '\0');
    for (;;) {
      const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
      if (length < 0) return current;
      if (static_cast<std::size_t>(length) < target.size()) {
        target.resize(static_cast<std::size_t>(length));
        break;
      }
      target.resize(target.size() * 2);
    }
    current = !target.empty() && target[0] == '/' ? target : folderOf(current) + target;
  }
  error = ELOOP;
  return current;
}

// Six characters for a new name; getrandom when it answers at once, else the clock and pid.
void fillRandomName(char* out) {
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                             static_cast<unsigned long long>(::getpid()) << 20 ^
                             static_cast<unsigned long long>(now.tv_sec);
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(mix);
      mix = mix >> 8 | mix << 56;
      mix *= 0xBF58476D1CE4E5B9ull;
    }
  }
  for (std::size_t i = 0; i < sizeof bytes; ++i) out[i] = kAlphabet[bytes[i] % 62];
}

// True when `folder` has the sticky bit and the caller owns neither it nor the file `file`, so
// that the file may be written but not renamed over.
bool stickyFolderKeeps(const std::string& folder, const struct stat& file) {
  struct stat info {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &info) != 0) return false;
  const uid_t caller = ::geteuid();
  return (info.st_mode & S_ISVTX) != 0 && caller != 0 && file.st_uid != caller &&
         info.st_uid != caller;
}

bool forbidsCreating(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

// ---------------------------------------------------------------------------------------------

ResultFile::ResultFile(std::string path) : path_(std::move(path)) {
  int loopError = 0;
  destination_ = resolveLinks(path_, loopError);
  if (loopError != 0) fail("cannot create", loopError);

  struct stat info {};
  const bool exists = ::stat(destination_.c_str(), &info) == 0;
  bool direct = exists && !S_ISREG(info.st_mode);
  if (!direct && exists && ::faccessat(AT_FDCWD, destination_.c_str(), W_OK, AT_EACCESS) != 0) {
    // A result that may not be written stays as it is, even where its folder would allow
    // replacing it.
    fail("cannot create", errno);
  }
  if (!direct && exists && stickyFolderKeeps(folderOf(destination_), info)) {
    // Replacing another user's result in a sticky folder (/tmp) is not allowed, writing it is.
    direct = true;
  }
  if (!direct) {
    const std::string folder = folderOf(destination_);
    const std::string name = destination_.substr(folder.size());
    long nameLimit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (nameLimit <= 0) nameLimit = NAME_MAX;
    if (name.size() > static_cast<std::size_t>(nameLimit)) fail("cannot create", ENAMETOOLONG);

    const std::string pattern = folder + ".mixfit-XXXXXX";
    if (pattern.size() >= sizeof temporaryName) fail("cannot create", ENAMETOOLONG);
    installHandlers();
    int error = 0;
    {
      const CleanedSignalsHeld held;
      for (int attempt = 0; attempt < 100; ++attempt) {
        std::memcpy(temporaryName, pattern.c_str(), pattern.size() + 1);
        fillRandomName(temporaryName + pattern.size() - 6);
        // An existing result's bits are set below; until then the new file is private.
        descriptor_ = ::open(temporaryName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                             exists ? 0600 : 0666);
        if (descriptor_ >= 0) break;
        error = errno;
        if (error != EEXIST && error != EINTR) break;
      }
      // Armed once the file exists and while signals are held: a signal from here on removes
      // exactly this file.
      if (descriptor_ >= 0) temporaryArmed.store(true);
    }
    if (descriptor_ >= 0) {
      temporaryPath_ = temporaryName;
      if (exists) {
        // Owner first: changing it clears the set-user-ID and set-group-ID bits.
        if (::fchown(descriptor_, info.st_uid, info.st_gid) != 0) {
          // Only root may give a file away; the new file then stays the caller's.
        }
        if (::fchmod(descriptor_, info.st_mode & 07777) != 0) fail("cannot create", errno);
      }
      return;
    }
    restoreHandlers();
    if (!forbidsCreating(error)) fail("cannot create", error);
    // The folder forbids creating a file: an existing result is written in place.
    direct = true;
  }

  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting for one.
  descriptor_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (descriptor_ < 0) fail("cannot create", errno);
  const int flags = ::fcntl(descriptor_, F_GETFL);
  if (flags >= 0) ::fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK);
}

ResultFile::ResultFile(StandardOutput)
    : path_("standard output"), descriptor_(STDOUT_FILENO), standardOutput_(true) {}

ResultFile::~ResultFile() {
  if (descriptor_ >= 0 && !standardOutput_) ::close(descriptor_);
  removeTemporary();
}

void ResultFile::removeTemporary() noexcept {
  if (temporaryPath_.empty()) return;
  ::unlink(temporaryPath_.c_str());
  temporaryArmed.store(false);
  temporaryPath_.clear();
  restoreHandlers();
}

void ResultFile::fail(const char* what, int error) {
  if (descriptor_ >= 0 && !standardOutput_) ::close(descriptor_);
  descriptor_ = -1;
  removeTemporary();
  throw MixfitError(path_ + ": " + what + " the result file (" + std::strerror(error) + ")",
                    kExitDataError);
}

void ResultFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void ResultFile::commit() {
  // The bytes reach the disk before the name does, so that a crash cannot leave a result that
  // is shorter than the one it replaced.
  if (!temporaryPath_.empty() && ::fsync(descriptor_) != 0) fail("cannot write", errno);
  if (standardOutput_) {
    descriptor_ = -1;
    return;
  }
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (::close(descriptor) != 0) fail("cannot close", errno);
  if (temporaryPath_.empty()) return;
  {
    // The name is disarmed in the same held stretch as the rename, so that no signal removes
    // the name once it belongs to the result (or to another run's new file).
    const CleanedSignalsHeld held;
    if (::rename(temporaryPath_.c_str(), destination_.c_str()) != 0) {
      const int error = errno;
      removeTemporary();
      throw MixfitError(path_ + ": cannot create the result file (" + std::strerror(error) + ")",
                        kExitDataError);
    }
    temporaryArmed.store(false);
  }
  temporaryPath_.clear();
  restoreHandlers();
}

}  // namespace mixfit
