// A data file that is cut short or grows while the program reads it is refused: the run ends
// with an error naming the file (status 1), writes no result and leaves an earlier one as it
// was. The file is changed as soon as the program has it open; a run that finished reading
// before the change came (a lost race) is tried again with a larger file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = MIXFIT_PROGRAM;

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// `rows` rows of two values around one centre, so that a fit with one component ends at once.
void writeRows(const fs::path& path, std::size_t rows, bool labels) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (std::size_t j = 0; j < rows; ++j) {
    out << 1.0 + static_cast<double>(j % 97) / 100.0 << ' '
        << 2.0 + static_cast<double>(j % 89) / 100.0 << (labels ? " a\n" : "\n");
  }
}

// Whether process `pid` holds `path` open.
bool holdsOpen(pid_t pid, const fs::path& path) {
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError) == path) return true;
  }
  return false;
}

enum class Change { truncate, append };

struct Outcome {
  int status = -1;
  std::string out;
  bool changedInTime = false;
};

// Runs the program on train.txt and test.txt in `folder` and changes `changing` once the
// program has it open.
Outcome runChanging(const fs::path& folder, const fs::path& changing, Change change,
                    const std::string& threads) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open((folder / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((folder / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::chdir(folder.c_str()) != 0) ::_exit(125);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("MIXFIT_THREADS", threads.c_str(), 1);
    ::execl(kProgram, kProgram, "train.txt", "test.txt", "1", static_cast<char*>(nullptr));
    ::_exit(126);
  }
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool changed = false;
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    if (!changed && holdsOpen(child, changing)) {
      if (change == Change::truncate) {
        fs::resize_file(changing, fs::file_size(changing) / 2);
      } else {
        std::ofstream(changing, std::ios::app) << "1 2 a\n";
      }
      changed = true;
      // The program still reading it: the change came in time.
      outcome.changedInTime = holdsOpen(child, changing);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    if (!changed) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = fileBytes(folder / "stdout");
  return outcome;
}

struct Case {
  const char* name;
  bool trainingChanges;
  Change change;
  const char* threads;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ChangingFile : public ::testing::TestWithParam<Case> {};

TEST_P(ChangingFile, IsRefused) {
  const Case& c = GetParam();
  const fs::path folder = fs::temp_directory_path() /
                          ("mixfit-changing-" + std::to_string(::getpid()) + "-" + c.name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string fileName = c.trainingChanges ? "train.txt" : "test.txt";
  bool tried = false;
  for (std::size_t rows = 2'000'000; rows <= 16'000'000 && !tried; rows *= 2) {
    writeRows(folder / "train.txt", c.trainingChanges ? rows : 1000, false);
    writeRows(folder / "test.txt", c.trainingChanges ? 10 : rows, true);
    std::ofstream(folder / "test.txt.out") << "an earlier result\n";
    const Outcome outcome = runChanging(folder, folder / fileName, c.change, c.threads);
    if (!outcome.changedInTime) continue;
    tried = true;
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    EXPECT_EQ(outcome.out, "Error: " + fileName + ": the file changed while it was read\n");
    EXPECT_EQ(fileBytes(folder / "test.txt.out"), "an earlier result\n");
  }
  EXPECT_TRUE(tried) << "the program finished reading before every change";
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Robustness, ChangingFile,
    ::testing::Values(Case{"TrainingCutOneThread", true, Change::truncate, "1"},
                      Case{"TrainingGrowsOneThread", true, Change::append, "1"},
                      Case{"TrainingCutFourThreads", true, Change::truncate, "4"},
                      Case{"TrainingGrowsFourThreads", true, Change::append, "4"},
                      Case{"TestCut", false, Change::truncate, "1"},
                      Case{"TestGrows", false, Change::append, "2"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
