// mixfit-mpi when a rank fails: a rank killed by a signal during the fit, a rank whose reads
// fail, and a malformed token that only one rank reads. The whole job must end, with a non-zero
// status, no rank left waiting (the run's hang deadline would end it and fail the case), and
// the earlier result file untouched; an error that one rank finds is printed once, by rank 0,
// exactly as mixfit prints it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_folder.hpp"

namespace {

namespace fs = std::filesystem;
using mixfit::testing::File;
using mixfit::testing::readAll;
using mixfit::testing::RunOutcome;
using mixfit::testing::runIn;
using mixfit::testing::writeFiles;

const std::string kOldResult = "an older result file\n";
// Longer than any of these runs may take; a job left waiting is ended by it and fails.
constexpr unsigned kHangDeadlineSeconds = 60;

// Ten rows whose fit keeps moving for millions of iterations: the job is still fitting when a
// rank is killed.
const std::string kEndlessFit =
    "-1.9 9.8\n38.5 3.6\n-1.9 10.7\n27.4 -8.5\n1.8 -0.2\n22 2.2\n9.6 -9.3\n42.8 -2.3\n-3.7 9.4\n"
    "32.3 4.9\n";

// mpirun with `ranks` ranks, each running `program` (then mixfit-mpi's `arguments`), with the
// settings in `exported` passed to every rank.
std::vector<std::string> mpiCommand(int ranks, const std::vector<std::string>& program,
                                    const std::vector<std::string>& exported,
                                    const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {MIXFIT_MPIEXEC, "--oversubscribe", "--timeout", "50"};
  if (::geteuid() == 0) command.push_back("--allow-run-as-root");
  for (const std::string& setting : exported) command.insert(command.end(), {"-x", setting});
  command.insert(command.end(), {"-np", std::to_string(ranks)});
  command.insert(command.end(), program.begin(), program.end());
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

fs::path freshFolder(const std::string& name, const std::vector<File>& files) {
  std::string pattern = ::testing::TempDir() + "mixfit_mpi_fault_" + name + "_XXXXXX";
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
  const fs::path folder = pattern;
  writeFiles(folder, files);
  return folder;
}

void expectOldResultOnly(const fs::path& folder) {
  EXPECT_EQ(readAll(folder / "test.txt.out"), kOldResult);
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "train.txt" || name == "test.txt" || name == "test.txt.out") << name;
  }
}

const std::vector<std::string> kArguments = {"train.txt", "test.txt", "3"};

TEST(RankFaults, RankKilledDuringTheFitEndsTheJob) {
  for (const int ranks : {2, 3}) {
    SCOPED_TRACE(ranks);
    const fs::path folder = freshFolder(
        "killed", {{"train.txt", kEndlessFit}, {"test.txt", "0 0 a\n"}, {"test.txt.out", kOldResult}});
    // Rank 1 runs mixfit-mpi in place of its shell (same process), and a second later a child
    // of that shell kills it with SIGKILL, in the middle of the fit.
    const std::vector<std::string> program = {
        "/bin/sh", "-c",
        "if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then (sleep 1; kill -KILL $$) & fi; exec \"$@\"",
        "sh", MIXFIT_MPI_PROGRAM};
    const RunOutcome run =
        runIn(folder, mpiCommand(ranks, program, {"MIXFIT_THREADS=1"}, kArguments), {},
              kHangDeadlineSeconds);
    EXPECT_GT(run.status, 0) << run.errors;  // -1: the job hung until the deadline
    EXPECT_EQ(run.output, "");
    expectOldResultOnly(folder);
    if (!::testing::Test::HasFailure()) fs::remove_all(folder);
  }
}

TEST(RankFaults, RankWhoseReadsFailEndsTheJob) {
  // A training file of a few hundred kilobytes, so that every rank has bytes to read.
  std::string training;
  for (int row = 0; training.size() < 300000; ++row) {
    training += std::to_string(row % 17) + " " + std::to_string(row % 5) + "\n";
  }
  for (const auto& [ranks, failing] : std::vector<std::pair<int, int>>{{2, 1}, {3, 1}, {3, 0}}) {
    SCOPED_TRACE("rank " + std::to_string(failing) + " of " + std::to_string(ranks));
    const fs::path folder = freshFolder(
        "read", {{"train.txt", training}, {"test.txt", "0 0 a\n"}, {"test.txt.out", kOldResult}});
    const RunOutcome run = runIn(
        folder,
        mpiCommand(ranks, {MIXFIT_MPI_PROGRAM},
                   {"LD_PRELOAD=" + std::string(MIXFIT_FAIL_READ_PRELOAD),
                    "MIXFIT_TEST_FAILING_RANK=" + std::to_string(failing)},
                   kArguments),
        {}, kHangDeadlineSeconds);
    // As mixfit reports a training file it cannot read: the read message twice, status 1.
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_EQ(run.output, "Error reading the input data file!\n\nError reading the input data file!\n\n");
    expectOldResultOnly(folder);
    if (!::testing::Test::HasFailure()) fs::remove_all(folder);
  }
}

TEST(RankFaults, ErrorFoundByOneRankIsReportedOnceAsByMixfit) {
  // The bad token lies near the end, in the last rank's byte range.
  std::string training;
  for (int row = 0; row < 400; ++row) training += std::to_string(row % 9) + " 1\n";
  training += "4 n/a\n5 6\n";
  const std::vector<File> files = {
      {"train.txt", training}, {"test.txt", "0 0 a\n"}, {"test.txt.out", kOldResult}};
  const fs::path single = freshFolder("token_single", files);
  const RunOutcome expected = runIn(single, {MIXFIT_PROGRAM, "train.txt", "test.txt", "3"}, {});
  ASSERT_EQ(expected.status, 1);
  ASSERT_EQ(expected.output, "Error: train.txt:401: \"n/a\" is not a number\n");
  for (const int ranks : {2, 3, 4}) {
    SCOPED_TRACE(ranks);
    const fs::path folder = freshFolder("token", files);
    const RunOutcome run =
        runIn(folder, mpiCommand(ranks, {MIXFIT_MPI_PROGRAM}, {}, kArguments), {},
              kHangDeadlineSeconds);
    EXPECT_EQ(run.status, expected.status) << run.errors;
    EXPECT_EQ(run.output, expected.output);
    expectOldResultOnly(folder);
    if (!::testing::Test::HasFailure()) fs::remove_all(folder);
  }
  fs::remove_all(single);
}

// The version line names the program that prints it, with mixfit's version, once at every rank
// count; the status is 0 as for mixfit.
TEST(RankFaults, VersionNamesTheMpiProgram) {
  const fs::path folder = freshFolder("version", {});
  const RunOutcome single = runIn(folder, {MIXFIT_PROGRAM, "--version"}, {});
  ASSERT_EQ(single.output.rfind("mixfit ", 0), 0u) << single.output;
  for (const int ranks : {1, 3}) {
    const RunOutcome run =
        runIn(folder, mpiCommand(ranks, {MIXFIT_MPI_PROGRAM}, {}, {"--version"}), {},
              kHangDeadlineSeconds);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "mixfit-mpi " + single.output.substr(7));
  }
  fs::remove_all(folder);
}

}  // namespace
