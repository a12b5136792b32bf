// The built program against injected system faults: result paths that cannot be created or
// written (a missing folder, a folder, read-only, a full device or file system, a FIFO without a
// reader, a file size limit, a signal part way), result paths that are links or keep their
// permissions, two runs writing one result at once, inputs that are folders, unreadable, FIFOs
// whose writer comes late, devices or fail to read, and a standard output that is full or
// closed. Every run must end by itself with the documented messages on standard output (the
// read message, or exactly one line starting "Error: " that names the file), the documented
// exit status, and no change in its folder but the expected one: a result file is always
// either the earlier one, exactly, or one run's complete result, and no temporary file is left.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = MIXFIT_PROGRAM;
// A run that has not ended after this long is taken to hang; it is killed and the case fails.
// Generous, so that slow machines and checkers (valgrind) still finish.
constexpr std::chrono::seconds kHangDeadline{120};

const std::string kTraining = "0 0\n0 1\n5 5\n5 6\n";
const std::string kTest = "0 0 a\n5 5 b\n";
const std::string kEarlierResults = "results of an earlier run\n";
// Stands for the result file of an ordinary run on the same files.
const std::string kOrdinaryResult = "<the result of an ordinary run>";
// Stands for a beginning, possibly empty, of that result.
const std::string kPartOfOrdinaryResult = "<a beginning of the result of an ordinary run>";

// ---------------------------------------------------------------------------------------------
// A folder's state: every entry's type, permissions, and for files their size, modification
// time and bytes, for links their target. Directories are compared by their entries.

struct EntryState {
  fs::file_type type = fs::file_type::none;
  unsigned mode = 0;
  std::string detail;
  bool operator==(const EntryState&) const = default;
};
using FolderState = std::map<std::string, EntryState>;

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<unreadable>";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

FolderState snapshot(const fs::path& folder) {
  FolderState state;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    EntryState entry;
    entry.type = it->symlink_status().type();
    entry.mode = info.st_mode & 07777;
    if (S_ISREG(info.st_mode)) {
      entry.detail = std::to_string(info.st_size) + " bytes, modified " +
                     std::to_string(info.st_mtim.tv_sec) + "." +
                     std::to_string(info.st_mtim.tv_nsec) + ": " + fileBytes(path);
    } else if (S_ISLNK(info.st_mode)) {
      entry.detail = "-> " + fs::read_symlink(path).string();
    }
    state[path.lexically_relative(folder).string()] = entry;
  }
  return state;
}

std::string describe(const FolderState& state) {
  std::string text;
  for (const auto& [name, entry] : state) {
    text += "  " + name + " (type " + std::to_string(static_cast<int>(entry.type)) + ", mode " +
            std::to_string(entry.mode) + ") " + entry.detail.substr(0, 120) + "\n";
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Running the program.

struct Outcome {
  bool ended = false;
  int status = -1;  // the exit status, or 128 + the signal that ended it
  bool signalSent = false;
  std::string out;
  std::string err;
};

// Where the program's standard output goes.
enum class Output { captured, fullDevice, closed };

// True when `folder` holds an entry whose name starts with ".mixfit-": the writer's new file.
bool holdsTemporaryFile(const fs::path& folder) {
  DIR* entries = ::opendir(folder.c_str());
  if (entries == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(entries)) {
    if (std::strncmp(entry->d_name, ".mixfit-", 8) == 0) found = true;
  }
  ::closedir(entries);
  return found;
}

// Starts the program in `folder`, its standard output and error in files in `captures`.
// `fileSizeLimit`, when not 0, is the largest file in bytes the program may write.
pid_t startProgram(const std::vector<std::string>& arguments, const fs::path& folder,
                   const fs::path& captures, Output output = Output::captured,
                   rlim_t fileSizeLimit = 0) {
  const fs::path outPath = captures / "stdout";
  const fs::path errPath = captures / "stderr";
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    int out = output == Output::fullDevice
                  ? ::open("/dev/full", O_WRONLY)
                  : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(folder.c_str()) != 0) ::_exit(125);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (output == Output::closed) ::close(1);
    if (fileSizeLimit != 0) {
      const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    }
    // A runner started in the background may ignore these; the program is checked under the
    // defaults.
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) ::signal(signalNumber, SIG_DFL);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kProgram));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(kProgram, argv.data());
    ::_exit(126);
  }
  return child;
}

// Waits for a program that startProgram started, killing it after kHangDeadline.
// `signalDuringWrite`, when not 0, is sent to the program as soon as its new result file
// appears in `writeFolder`.
Outcome finishProgram(pid_t child, const fs::path& captures, Output output = Output::captured,
                      int signalDuringWrite = 0, const fs::path& writeFolder = {}) {
  const fs::path outPath = captures / "stdout";
  const fs::path errPath = captures / "stderr";
  Outcome outcome;
  if (child < 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + kHangDeadline;
  int status = 0;
  bool signalSent = signalDuringWrite == 0;
  for (;;) {
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      outcome.ended = true;
      break;
    }
    if (!signalSent && holdsTemporaryFile(writeFolder)) {
      ::kill(child, signalDuringWrite);
      signalSent = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(signalSent ? 5 : 1));
  }
  outcome.signalSent = signalSent;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (output == Output::captured) outcome.out = fileBytes(outPath);
  outcome.err = fileBytes(errPath);
  return outcome;
}

Outcome runProgram(const std::vector<std::string>& arguments, const fs::path& folder,
                   const fs::path& captures, Output output = Output::captured,
                   rlim_t fileSizeLimit = 0, int signalDuringWrite = 0,
                   const fs::path& writeFolder = {}) {
  const pid_t child = startProgram(arguments, folder, captures, output, fileSizeLimit);
  return finishProgram(child, captures, output, signalDuringWrite, writeFolder);
}

// ---------------------------------------------------------------------------------------------
// The cases.

// One expected line of standard output: the read message (its text and the empty line after
// it), or one line starting "Error: " that names `subject`.
struct Message {
  enum Kind { read, error } kind;
  std::string subject;
};
const Message kRead{Message::read, ""};
Message errorNaming(std::string subject) { return {Message::error, std::move(subject)}; }

struct Case {
  const char* name;
  // Builds the folder beside the training file "train.txt" and the test file "test.txt".
  std::function<void(const fs::path& folder)> arrange;
  std::vector<std::string> arguments;
  std::vector<Message> messages;
  int status;
  // Entries the run creates, with their bytes; every other entry must stay exactly as it was.
  std::map<std::string, std::string> created;
  // Permissions do not bind root: the case needs another user.
  bool needsNonRoot = false;
  Output output = Output::captured;
  rlim_t fileSizeLimit = 0;
  // The result path is a FIFO whose one reader takes a byte and leaves.
  bool resultReaderLeaves = false;
  // Entries that exist before the run and hold these bytes after it, with the same type and
  // permissions.
  std::map<std::string, std::string> replaced = {};
  // Sent while the result is written (the case then expects the status 128 + the signal).
  int signalDuringWrite = 0;
  // A FIFO that a writer opens only after the program has started, and the bytes it sends.
  std::string lateWriterFifo = {};
  std::string lateWriterBytes = {};
  // The case mounts a file system of its own.
  bool needsRoot = false;
  // Texts that standard error must hold.
  std::vector<std::string> warnings = {};
};

// Names the case in test listings rather than dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
void link(const char* target, const fs::path& path) { fs::create_symlink(target, path); }
void makeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }

// `count` test records, one line each: a result that takes a while to write.
std::string manyRecords(int count) {
  std::string records;
  for (int j = 0; j < count; ++j) {
    records += std::to_string(j % 7) + " 1 record" + std::to_string(j) + "\n";
  }
  return records;
}

// File systems that cases mount; the fixture unmounts them.
std::vector<fs::path> mountedFileSystems;
bool mountFailed = false;

// Mounts a file system of 64 KiB at `path`, a new folder.
void mountSmallFileSystem(const fs::path& path) {
  fs::create_directory(path);
  if (::mount("mixfit-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") !=
      0) {
    mountFailed = true;
    return;
  }
  mountedFileSystems.push_back(path);
}

// A large test file and an earlier result beside it: a run spends long in the writer.
void arrangeLongWrite(const fs::path& f) {
  writeFile(f / "test.txt", manyRecords(400000));
  writeFile(f / "test.txt.out", kEarlierResults);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"ResultFolderMissing",
       [](const fs::path& f) { writeFile(f / "test.txt.out", kEarlierResults); },
       {"train.txt", "missing/test.txt", "2"},
       {kRead, errorNaming("missing/test.txt.out")},
       1,
       {}},
      {"ResultLinkIntoMissingFolder",
       [](const fs::path& f) { link("missing/results", f / "test.txt.out"); },
       {"train.txt", "test.txt", "2"},
       {errorNaming("test.txt.out")},
       1,
       {}},
      {"ResultPathIsFolder",
       [](const fs::path& f) {
         fs::create_directory(f / "test.txt.out");
         writeFile(f / "test.txt.out" / "kept", kEarlierResults);
       },
       {"train.txt", "test.txt", "2"},
       {errorNaming("test.txt.out")},
       1,
       {}},
      {"ResultFileReadOnly",
       [](const fs::path& f) {
         writeFile(f / "test.txt.out", kEarlierResults);
         fs::permissions(f / "test.txt.out", fs::perms::owner_read | fs::perms::group_read);
       },
       {"train.txt", "test.txt", "2"},
       {errorNaming("test.txt.out")},
       1,
       {},
       true},
      {"ResultFolderReadOnly",
       [](const fs::path& f) {
         fs::create_directory(f / "locked");
         writeFile(f / "locked" / "test.txt", kTest);
         fs::permissions(f / "locked", fs::perms::owner_read | fs::perms::owner_exec);
       },
       {"train.txt", "locked/test.txt", "2"},
       {errorNaming("locked/test.txt.out")},
       1,
       {},
       true},
      {"ResultOnFullDisk",
       [](const fs::path& f) { link("/dev/full", f / "test.txt.out"); },
       {"train.txt", "test.txt", "2"},
       {errorNaming("test.txt.out")},
       1,
       {}},
      {"ResultFifoWithoutReader",
       [](const fs::path& f) { makeFifo(f / "test.txt.out"); },
       {"train.txt", "test.txt", "2"},
       {errorNaming("test.txt.out")},
       1,
       {}},
      {"TrainingPathIsFolder",
       [](const fs::path& f) {
         fs::create_directory(f / "folder");
         writeFile(f / "test.txt.out", kEarlierResults);
       },
       {"folder", "test.txt", "2"},
       {kRead, kRead},
       1,
       {}},
      {"TestPathIsFolder",
       [](const fs::path& f) { fs::create_directory(f / "folder"); },
       {"train.txt", "folder", "2"},
       {kRead},
       1,
       {{"folder.out", ""}}},
      {"TrainingUnreadable",
       [](const fs::path& f) {
         writeFile(f / "locked.txt", kTraining);
         fs::permissions(f / "locked.txt", fs::perms::none);
         writeFile(f / "test.txt.out", kEarlierResults);
       },
       {"locked.txt", "test.txt", "2"},
       {kRead, kRead},
       1,
       {},
       true},
      {"TestUnreadable",
       [](const fs::path& f) {
         writeFile(f / "locked.txt", kTest);
         fs::permissions(f / "locked.txt", fs::perms::none);
       },
       {"train.txt", "locked.txt", "2"},
       {kRead},
       1,
       {{"locked.txt.out", ""}},
       true},
      {"TrainingMissing",
       [](const fs::path& f) { writeFile(f / "test.txt.out", kEarlierResults); },
       {"absent.txt", "test.txt", "2"},
       {kRead, kRead},
       1,
       {}},
      {"TrainingDanglingLink",
       [](const fs::path& f) { link("absent.txt", f / "dangling"); },
       {"dangling", "test.txt", "2"},
       {kRead, kRead},
       1,
       {}},
      {"TrainingLinkLoop",
       [](const fs::path& f) { link("loop", f / "loop"); },
       {"loop", "test.txt", "2"},
       {kRead, kRead},
       1,
       {}},
      // Reading /proc/self/mem from its start fails with an I/O error after the file opened.
      {"TrainingReadError",
       [](const fs::path& f) {
         link("/proc/self/mem", f / "failing");
         writeFile(f / "test.txt.out", kEarlierResults);
       },
       {"failing", "test.txt", "2"},
       {kRead, kRead},
       1,
       {}},
      {"TestReadError",
       [](const fs::path& f) { link("/proc/self/mem", f / "failing"); },
       {"train.txt", "failing", "2"},
       {kRead},
       1,
       {{"failing.out", ""}}},
      // A FIFO is waited for: its writer comes after the program has started, and what it
      // sends is read. One that sends nothing reads as an empty file.
      {.name = "TrainingFifoWriterComesLate",
       .arrange = [](const fs::path& f) { makeFifo(f / "fifo"); },
       .arguments = {"fifo", "test.txt", "2"},
       .messages = {},
       .status = 0,
       .created = {{"test.txt.out", kOrdinaryResult}},
       .lateWriterFifo = "fifo",
       .lateWriterBytes = kTraining},
      {.name = "TestFifoWriterComesLate",
       .arrange = [](const fs::path& f) { makeFifo(f / "fifo"); },
       .arguments = {"train.txt", "fifo", "2"},
       .messages = {},
       .status = 0,
       .created = {{"fifo.out", kOrdinaryResult}},
       .lateWriterFifo = "fifo",
       .lateWriterBytes = kTest},
      // The test file's lines are tallied while it is read, so a pipe gets the warning about
      // a missing label column as a regular file does.
      {.name = "TestFifoWithoutLabels",
       .arrange = [](const fs::path& f) { makeFifo(f / "fifo"); },
       .arguments = {"train.txt", "fifo", "2"},
       .messages = {},
       .status = 0,
       .created = {{"fifo.out", "0 0 5 0.478638 0.521362 \n5 6 6 0.478627 0.521373 \n"}},
       .lateWriterFifo = "fifo",
       .lateWriterBytes = "0 0\n5 5\n6 6\n",
       .warnings = {"fifo: every line holds 2 numbers and no label"}},
      {.name = "TrainingFifoWriterSendsNothing",
       .arrange =
           [](const fs::path& f) {
             makeFifo(f / "fifo");
             writeFile(f / "test.txt.out", kEarlierResults);
           },
       .arguments = {"fifo", "test.txt", "2"},
       .messages = {errorNaming("fifo")},
       .status = 1,
       .created = {},
       .lateWriterFifo = "fifo"},
      {.name = "TestFifoWriterSendsNothing",
       .arrange = [](const fs::path& f) { makeFifo(f / "fifo"); },
       .arguments = {"train.txt", "fifo", "2"},
       .messages = {},
       .status = 0,
       .created = {{"fifo.out", ""}},
       .lateWriterFifo = "fifo"},
      {"TrainingNullDevice",
       [](const fs::path& f) { writeFile(f / "test.txt.out", kEarlierResults); },
       {"/dev/null", "test.txt", "2"},
       {errorNaming("/dev/null")},
       1,
       {}},
      {"TestNullDevice",
       [](const fs::path& f) { link("/dev/null", f / "null"); },
       {"train.txt", "null", "2"},
       {},
       0,
       {{"null.out", ""}}},
      // An endless device stops at its first byte, which is no number.
      {"TrainingZeroDevice",
       [](const fs::path& f) { writeFile(f / "test.txt.out", kEarlierResults); },
       {"/dev/zero", "test.txt", "2"},
       {errorNaming("/dev/zero")},
       1,
       {}},
      {"TestZeroDevice",
       [](const fs::path& f) {
         link("/dev/zero", f / "zero");
         writeFile(f / "zero.out", kEarlierResults);
       },
       {"train.txt", "zero", "2"},
       {errorNaming("zero")},
       1,
       {}},
      // A file name with a line feed still gives one message line.
      {"MalformedFileNameWithLineFeed",
       [](const fs::path& f) { writeFile(f / "bad\nname.txt", "1 x\n2 3\n"); },
       {"bad\nname.txt", "test.txt", "2"},
       {errorNaming("name.txt")},
       1,
       {}},
      // Messages that cannot be written change nothing else: the status still tells.
      {"OutputOnFullDevice",
       [](const fs::path& f) { writeFile(f / "test.txt.out", kEarlierResults); },
       {"absent.txt", "test.txt", "2"},
       {},
       1,
       {},
       false,
       Output::fullDevice},
      // A run that would succeed but cannot write its messages fails: the usage block, the
      // version and the help text on a full device end with status 1.
      {"UsageOnFullDevice", [](const fs::path&) {}, {}, {}, 1, {}, false, Output::fullDevice},
      {"VersionOnFullDevice", [](const fs::path&) {}, {"--version"}, {}, 1, {}, false,
       Output::fullDevice},
      {"HelpOnClosedOutput", [](const fs::path&) {}, {"--help"}, {}, 1, {}, false,
       Output::closed},
      // A successful run writes nothing on standard output, so a full device changes nothing.
      {"SilentRunOnFullDevice", [](const fs::path&) {}, {"train.txt", "test.txt", "2"}, {}, 0,
       {{"test.txt.out", kOrdinaryResult}}, false, Output::fullDevice},
      // With standard output closed, the files the program opens take its descriptor: the
      // result must still be exactly that of an ordinary run.
      {"OutputClosed",
       [](const fs::path&) {},
       {"train.txt", "test.txt", "2"},
       {},
       0,
       {{"test.txt.out", kOrdinaryResult}},
       false,
       Output::closed},
      {"OutputClosedAndTestMissing",
       [](const fs::path&) {},
       {"train.txt", "absent.txt", "2"},
       {},
       1,
       {{"absent.txt.out", ""}},
       false,
       Output::closed},
      // A file size limit makes the write fail part way (the system would otherwise end the
      // process with a signal): the run reports it, and no partial result is left, nor the
      // new file.
      {"ResultBeyondFileSizeLimit",
       [](const fs::path& f) { writeFile(f / "test.txt", manyRecords(200)); },
       {"train.txt", "test.txt", "2"},
       {errorNaming("test.txt.out")},
       1,
       {},
       false,
       Output::captured,
       2000},
      {"ResultBeyondFileSizeLimitKeepsTheEarlierOne",
       [](const fs::path& f) {
         writeFile(f / "test.txt", manyRecords(200));
         writeFile(f / "test.txt.out", kEarlierResults);
       },
       {"train.txt", "test.txt", "2"},
       {errorNaming("test.txt.out")},
       1,
       {},
       false,
       Output::captured,
       2000},
      // The same with a result large enough to be written in blocks by several threads.
      {"ResultInBlocksBeyondFileSizeLimit",
       [](const fs::path& f) {
         writeFile(f / "test.txt", manyRecords(50000));
         writeFile(f / "test.txt.out", kEarlierResults);
       },
       {"train.txt", "test.txt", "2"},
       {errorNaming("test.txt.out")},
       1,
       {},
       false,
       Output::captured,
       300000},
      // A full file system: the earlier result on it stays exactly as it was.
      {.name = "ResultOnFullFileSystem",
       .arrange =
           [](const fs::path& f) {
             mountSmallFileSystem(f / "small");
             writeFile(f / "test.txt", manyRecords(20000));
             link("../test.txt", f / "small" / "t");
             writeFile(f / "small" / "t.out", kEarlierResults);
           },
       .arguments = {"train.txt", "small/t", "2"},
       .messages = {errorNaming("small/t.out")},
       .status = 1,
       .created = {},
       .needsRoot = true},
      // A folder that forbids creating files: an existing, writable result is written in place.
      {.name = "ResultInReadOnlyFolderWrittenInPlace",
       .arrange =
           [](const fs::path& f) {
             fs::create_directory(f / "locked");
             writeFile(f / "locked" / "test.txt", kTest);
             writeFile(f / "locked" / "test.txt.out", kEarlierResults);
             fs::permissions(f / "locked", fs::perms::owner_read | fs::perms::owner_exec);
           },
       .arguments = {"train.txt", "locked/test.txt", "2"},
       .messages = {},
       .status = 0,
       .created = {},
       .needsNonRoot = true,
       .replaced = {{"locked/test.txt.out", kOrdinaryResult}}},
      // A signal while the result is written: the process ends by that signal, the earlier
      // result stays, and the new file is gone.
      {.name = "SignalTermWhileWriting",
       .arrange = arrangeLongWrite,
       .arguments = {"train.txt", "test.txt", "2"},
       .messages = {},
       .status = 128 + SIGTERM,
       .created = {},
       .signalDuringWrite = SIGTERM},
      {.name = "SignalIntWhileWriting",
       .arrange = arrangeLongWrite,
       .arguments = {"train.txt", "test.txt", "2"},
       .messages = {},
       .status = 128 + SIGINT,
       .created = {},
       .signalDuringWrite = SIGINT},
      {.name = "SignalHupWhileWriting",
       .arrange = arrangeLongWrite,
       .arguments = {"train.txt", "test.txt", "2"},
       .messages = {},
       .status = 128 + SIGHUP,
       .created = {},
       .signalDuringWrite = SIGHUP},
      // A result name that is a link is written through it: the link stays, its target is
      // replaced.
      {.name = "ResultIsLink",
       .arrange =
           [](const fs::path& f) {
             fs::create_directory(f / "real");
             writeFile(f / "real" / "results", kEarlierResults);
             link("real/results", f / "test.txt.out");
           },
       .arguments = {"train.txt", "test.txt", "2"},
       .messages = {},
       .status = 0,
       .created = {},
       .replaced = {{"real/results", kOrdinaryResult}}},
      {.name = "ResultIsChainOfLinks",
       .arrange =
           [](const fs::path& f) {
             fs::create_directory(f / "sub");
             link("sub/inner", f / "test.txt.out");
             link("../final", f / "sub" / "inner");
             writeFile(f / "final", kEarlierResults);
           },
       .arguments = {"train.txt", "test.txt", "2"},
       .messages = {},
       .status = 0,
       .created = {},
       .replaced = {{"final", kOrdinaryResult}}},
      {.name = "ResultIsDanglingLink",
       .arrange = [](const fs::path& f) { link("results", f / "test.txt.out"); },
       .arguments = {"train.txt", "test.txt", "2"},
       .messages = {},
       .status = 0,
       .created = {{"results", kOrdinaryResult}}},
      // An existing result keeps its permission bits, whatever the umask would give.
      {.name = "ResultKeepsItsPermissions",
       .arrange =
           [](const fs::path& f) {
             writeFile(f / "test.txt.out", kEarlierResults);
             fs::permissions(f / "test.txt.out", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::others_read);
           },
       .arguments = {"train.txt", "test.txt", "2"},
       .messages = {},
       .status = 0,
       .created = {},
       .replaced = {{"test.txt.out", kOrdinaryResult}}},
      {"ResultFifoReaderLeaves",
       [](const fs::path& f) {
         makeFifo(f / "test.txt.out");
         std::string records;
         for (int j = 0; j < 100000; ++j) records += "0 0 record" + std::to_string(j) + "\n";
         writeFile(f / "test.txt", records);
       },
       {"train.txt", "test.txt", "2"},
       {errorNaming("test.txt.out")},
       1,
       {},
       false,
       Output::captured,
       0,
       true},
      {"ResultNameTooLong",
       [](const fs::path& f) { writeFile(f / std::string(252, 'n'), kTest); },
       {"train.txt", std::string(252, 'n'), "2"},
       {errorNaming(std::string(252, 'n') + ".out")},
       1,
       {}},
  };
  return table;
}

void checkOutput(const std::string& out, const std::vector<Message>& expected) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output does not end with a line end:\n" << out;
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> wanted;
  std::size_t line = 0;
  for (const Message& message : expected) {
    if (message.kind == Message::read) {
      ASSERT_LT(line + 1, lines.size()) << "missing the read message in:\n" << out;
      EXPECT_EQ(lines[line], "Error reading the input data file!") << out;
      EXPECT_EQ(lines[line + 1], "") << out;
      line += 2;
    } else {
      ASSERT_LT(line, lines.size()) << "missing the line naming " << message.subject << " in:\n"
                                    << out;
      EXPECT_EQ(lines[line].rfind("Error: ", 0), 0u) << lines[line];
      EXPECT_NE(lines[line].find(message.subject), std::string::npos)
          << "\"" << lines[line] << "\" does not name " << message.subject;
      ++line;
    }
  }
  EXPECT_EQ(line, lines.size()) << "more output than expected:\n" << out;
}

// A folder of its own for every test, removed with all it holds when the test ends.
class FolderTest : public ::testing::Test {
protected:
  // The result file of a run on the folder's training and test file with nothing injected.
  std::string ordinaryResult(const std::string& clusterCount = "2") {
    const fs::path folder = base_ / ("ordinary-" + clusterCount);
    if (!fs::exists(folder / "test.txt.out")) {
      fs::create_directory(folder);
      fs::copy_file(folder_ / "train.txt", folder / "train.txt", fs::copy_options::overwrite_existing);
      fs::copy_file(folder_ / "test.txt", folder / "test.txt", fs::copy_options::overwrite_existing);
      const Outcome outcome = runProgram({"train.txt", "test.txt", clusterCount}, folder, base_);
      EXPECT_EQ(outcome.status, 0) << outcome.out;
    }
    return fileBytes(folder / "test.txt.out");
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mixfit-faults-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    base_ = pattern;
    folder_ = base_ / "folder";
    fs::create_directory(folder_);
  }
  void TearDown() override {
    if (base_.empty()) return;
    for (const fs::path& mounted : mountedFileSystems) ::umount2(mounted.c_str(), MNT_DETACH);
    mountedFileSystems.clear();
    mountFailed = false;
    // Give back the permissions a case took away, so that the folder can be removed.
    for (auto it = fs::recursive_directory_iterator(base_); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->symlink_status().type() != fs::file_type::symlink) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
      }
    }
    fs::remove_all(base_);
  }

  fs::path base_;
  fs::path folder_;
};

class FaultInjection : public FolderTest, public ::testing::WithParamInterface<Case> {};

// Opens `fifo` for writing after a pause, so that the program is already waiting in its
// opening, sends `bytes` and leaves. Ends by itself after the hang deadline.
pid_t startLateWriter(const fs::path& fifo, const std::string& bytes) {
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::alarm(static_cast<unsigned>(kHangDeadline.count()));
    ::usleep(200000);
    const int end = ::open(fifo.c_str(), O_WRONLY);
    if (end < 0) ::_exit(1);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t count = ::write(end, bytes.data() + sent, bytes.size() - sent);
      if (count <= 0) ::_exit(1);
      sent += static_cast<std::size_t>(count);
    }
    ::close(end);
    ::_exit(0);
  }
  return writer;
}

TEST_P(FaultInjection, Run) {
  const Case& c = GetParam();
  if (c.needsNonRoot && ::geteuid() == 0) {
    GTEST_SKIP() << "root is not bound by file permissions; run as another user to check this";
  }
  if (c.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "only root mounts a file system; the file size limit cases cover the rest";
  }
  writeFile(folder_ / "train.txt", kTraining);
  writeFile(folder_ / "test.txt", kTest);
  c.arrange(folder_);
  if (mountFailed) GTEST_SKIP() << "this system does not let the test mount a file system";
  const FolderState before = snapshot(folder_);

  pid_t reader = -1;
  if (c.resultReaderLeaves) {
    // Opened before the program starts, so that the program finds a reader; the reader then
    // waits for the first byte and leaves, and every later write finds none.
    const int end = ::open((folder_ / "test.txt.out").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(end, 0) << std::strerror(errno);
    reader = ::fork();
    if (reader == 0) {
      char byte;
      while (::read(end, &byte, 1) != 1) ::usleep(1000);
      ::_exit(0);
    }
    ::close(end);
  }
  pid_t writer = -1;
  if (!c.lateWriterFifo.empty()) writer = startLateWriter(folder_ / c.lateWriterFifo, c.lateWriterBytes);
  const Outcome outcome = runProgram(c.arguments, folder_, base_, c.output, c.fileSizeLimit,
                                     c.signalDuringWrite, folder_);
  if (reader > 0) {
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
  }
  if (writer > 0) {
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
  }
  ASSERT_TRUE(outcome.ended) << "the run did not end by itself";
  if (c.signalDuringWrite != 0) {
    ASSERT_TRUE(outcome.signalSent) << "the run ended before its result file was written";
  }
  EXPECT_EQ(outcome.status, c.status) << outcome.out;
  if (c.output == Output::captured) checkOutput(outcome.out, c.messages);
  for (const std::string& warning : c.warnings) {
    EXPECT_NE(outcome.err.find(warning), std::string::npos) << "standard error: " << outcome.err;
  }
  // Standard error carries only warnings, one line each.
  std::istringstream errorLines(outcome.err);
  for (std::string line; std::getline(errorLines, line);) {
    EXPECT_EQ(line.rfind("mixfit: warning: ", 0), 0u) << "standard error holds: " << line;
  }

  for (const auto& [name, bytes] : c.created) {
    ASSERT_EQ(before.count(name), 0u) << name << " existed before the run";
  }
  FolderState after = snapshot(folder_);
  auto expectBytes = [&](const std::string& name, const std::string& bytes) {
    const std::string written = fileBytes(folder_ / name);
    if (bytes == kOrdinaryResult) {
      EXPECT_EQ(written, ordinaryResult()) << name;
    } else if (bytes == kPartOfOrdinaryResult) {
      EXPECT_EQ(written, ordinaryResult().substr(0, written.size())) << name;
    } else {
      EXPECT_EQ(written, bytes) << name;
    }
  };
  for (const auto& [name, bytes] : c.created) {
    ASSERT_EQ(after.count(name), 1u) << name << " was not created";
    EXPECT_EQ(after[name].type, fs::file_type::regular) << name;
    expectBytes(name, bytes);
    after.erase(name);
  }
  FolderState kept = before;
  for (const auto& [name, bytes] : c.replaced) {
    ASSERT_EQ(before.count(name), 1u) << name << " did not exist before the run";
    ASSERT_EQ(after.count(name), 1u) << name << " is gone";
    EXPECT_EQ(after[name].type, before.at(name).type) << name;
    EXPECT_EQ(after[name].mode, before.at(name).mode) << name << ": the permissions changed";
    expectBytes(name, bytes);
    after.erase(name);
    kept.erase(name);
  }
  EXPECT_EQ(after, kept) << "before:\n" << describe(kept) << "after:\n" << describe(after);
}

INSTANTIATE_TEST_SUITE_P(Robustness, FaultInjection, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

// Two runs that write one result at once, with different results: whichever ends last wins,
// and the file is always one run's complete result, never a mix, with no new file left over.
TEST_F(FolderTest, TwoRunsAtOnceLeaveOneCompleteResult) {
  writeFile(folder_ / "train.txt", kTraining);
  writeFile(folder_ / "test.txt", manyRecords(100000));
  const std::string oneCluster = ordinaryResult("1");
  const std::string twoClusters = ordinaryResult("2");
  ASSERT_NE(oneCluster, twoClusters);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path capturesOne = base_ / "one";
    const fs::path capturesTwo = base_ / "two";
    fs::create_directories(capturesOne);
    fs::create_directories(capturesTwo);
    const pid_t first = startProgram({"train.txt", "test.txt", "1"}, folder_, capturesOne);
    const pid_t second = startProgram({"train.txt", "test.txt", "2"}, folder_, capturesTwo);
    const Outcome one = finishProgram(first, capturesOne);
    const Outcome two = finishProgram(second, capturesTwo);
    ASSERT_TRUE(one.ended && two.ended) << "a run did not end by itself";
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(two.status, 0) << two.out;
    const std::string result = fileBytes(folder_ / "test.txt.out");
    EXPECT_TRUE(result == oneCluster || result == twoClusters)
        << "the result is neither run's: " << result.size() << " bytes";
    EXPECT_FALSE(holdsTemporaryFile(folder_)) << "a new file was left behind";
  }
}

// An input given by process substitution (a pipe under /dev/fd) reads like the file itself.
TEST_F(FolderTest, ProcessSubstitutionInputs) {
  writeFile(folder_ / "train.txt", kTraining);
  writeFile(folder_ / "test.txt", kTest);
  const std::string expected = ordinaryResult();
  const std::string command = "cd '" + folder_.string() + "' && bash -c 'exec \"$0\" <(cat train.txt) "
                              "test.txt 2' '" + kProgram + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(fileBytes(folder_ / "test.txt.out"), expected);
}

}  // namespace
