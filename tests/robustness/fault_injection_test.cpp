// The built program against injected system faults: result paths that cannot be created or
// written (a missing folder, a folder, read-only, a full device, a FIFO without a reader, a file
// size limit), inputs that are folders, unreadable, FIFOs without a writer, devices or fail to
// read, and a standard output that is full or closed. Every run must end by itself with the
// documented messages on standard output (the read message, or exactly one line starting
// "Error: " that names the file), nothing on standard error, the documented exit status, and no
// change in its folder but the expected one.

#include <fcntl.h>
#include <signal.h>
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
  std::string out;
  std::string err;
};

// Where the program's standard output goes.
enum class Output { captured, fullDevice, closed };

// `fileSizeLimit`, when not 0, is the largest file in bytes the program may write.
Outcome runProgram(const std::vector<std::string>& arguments, const fs::path& folder,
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
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kProgram));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(kProgram, argv.data());
    ::_exit(126);
  }
  Outcome outcome;
  if (child < 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + kHangDeadline;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      outcome.ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (output == Output::captured) outcome.out = fileBytes(outPath);
  outcome.err = fileBytes(errPath);
  return outcome;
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
};

// Names the case in test listings rather than dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
void link(const char* target, const fs::path& path) { fs::create_symlink(target, path); }
void makeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }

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
      // A FIFO that no one writes to reads as an empty file: no training rows, no test records.
      {"TrainingFifoWithoutWriter",
       [](const fs::path& f) {
         makeFifo(f / "fifo");
         writeFile(f / "test.txt.out", kEarlierResults);
       },
       {"fifo", "test.txt", "2"},
       {errorNaming("fifo")},
       1,
       {}},
      {"TestFifoWithoutWriter",
       [](const fs::path& f) { makeFifo(f / "fifo"); },
       {"train.txt", "fifo", "2"},
       {},
       0,
       {{"fifo.out", ""}}},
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
      // process with a signal): the lines up to the limit stay, and the run reports it.
      {"ResultBeyondFileSizeLimit",
       [](const fs::path& f) {
         std::string records;
         for (int j = 0; j < 200; ++j) {
           records += std::to_string(j % 7) + " 1 record" + std::to_string(j) + "\n";
         }
         writeFile(f / "test.txt", records);
       },
       {"train.txt", "test.txt", "2"},
       {errorNaming("test.txt.out")},
       1,
       {{"test.txt.out", kPartOfOrdinaryResult}},
       false,
       Output::captured,
       2000},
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

class FaultInjection : public ::testing::TestWithParam<Case> {
protected:
  // The result file of a run on the two files with nothing injected.
  std::string ordinaryResult() {
    const fs::path folder = base_ / "ordinary";
    fs::create_directory(folder);
    fs::copy_file(folder_ / "train.txt", folder / "train.txt");
    fs::copy_file(folder_ / "test.txt", folder / "test.txt");
    const Outcome outcome = runProgram({"train.txt", "test.txt", "2"}, folder, base_);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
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

TEST_P(FaultInjection, Run) {
  const Case& c = GetParam();
  if (c.needsNonRoot && ::geteuid() == 0) {
    GTEST_SKIP() << "root is not bound by file permissions; run as another user to check this";
  }
  writeFile(folder_ / "train.txt", kTraining);
  writeFile(folder_ / "test.txt", kTest);
  c.arrange(folder_);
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
  const Outcome outcome = runProgram(c.arguments, folder_, base_, c.output, c.fileSizeLimit);
  if (reader > 0) {
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
  }
  ASSERT_TRUE(outcome.ended) << "the run did not end by itself";
  EXPECT_EQ(outcome.status, c.status) << outcome.out;
  if (c.output == Output::captured) checkOutput(outcome.out, c.messages);
  EXPECT_EQ(outcome.err, "") << "standard error is not used";

  for (const auto& [name, bytes] : c.created) {
    ASSERT_EQ(before.count(name), 0u) << name << " existed before the run";
  }
  FolderState after = snapshot(folder_);
  for (const auto& [name, bytes] : c.created) {
    ASSERT_EQ(after.count(name), 1u) << name << " was not created";
    EXPECT_EQ(after[name].type, fs::file_type::regular) << name;
    const std::string written = fileBytes(folder_ / name);
    if (bytes == kOrdinaryResult) {
      EXPECT_EQ(written, ordinaryResult()) << name;
    } else if (bytes == kPartOfOrdinaryResult) {
      EXPECT_EQ(written, ordinaryResult().substr(0, written.size())) << name;
    } else {
      EXPECT_EQ(written, bytes) << name;
    }
    after.erase(name);
  }
  EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
}

INSTANTIATE_TEST_SUITE_P(Robustness, FaultInjection, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
