// The result writer with several threads against the writer with one, and against a plain
// formatting of the tables: the same bytes, to a new file and to a file that is written
// directly (a FIFO), for tables around the block sizes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "io/number_format.hpp"
#include "io/result_writer.hpp"
#include "model/gaussian_mixture.hpp"

namespace mixfit {
namespace {

class ResultFolder {
public:
  ResultFolder() {
    std::string pattern = ::testing::TempDir() + "mixfit-writer-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ResultFolder(const ResultFolder&) = delete;
  ResultFolder& operator=(const ResultFolder&) = delete;
  ~ResultFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Test tables of `rows` used rows (and the end-of-file row) of `d` values, labels of 0 to 40
// characters, and `k` posteriors, with values of every form the formatter knows.
void fillTables(GaussianMixture& model, std::size_t rows, std::size_t d, std::size_t k,
                std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double special[] = {0.0, -0.0, 1e-300, -2.5e-7, 123456.7, 1e20,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  auto value = [&] {
    if (random() % 16 == 0) return special[random() % 8];
    return (unit(random) - 0.5) * std::pow(10.0, static_cast<double>(random() % 12) - 4.0);
  };
  model.dimension = static_cast<std::int32_t>(d);
  model.clusterCount = static_cast<std::int32_t>(k);
  model.testRows.reset(d);
  model.testPosteriors.reset(k);
  model.testLabels.clear();
  std::vector<double> row(d), posteriors(k);
  for (std::size_t j = 0; j <= rows; ++j) {
    for (double& x : row) x = value();
    model.testRows.appendRow(row);
    model.testLabels.append(std::string(random() % 41, static_cast<char>('a' + j % 26)));
    if (j == rows) break;
    for (double& x : posteriors) x = unit(random);
    model.testPosteriors.appendRow(posteriors);
  }
}

// The result as a plain loop formats it.
std::string plainResult(const GaussianMixture& model) {
  std::string text;
  char number[kFormattedNumberCapacity];
  for (std::size_t j = 0; j + 1 < model.testRows.rowCount(); ++j) {
    for (double x : model.testRows[j]) text.append(number, formatNumber(x, number)).push_back(' ');
    text.append(model.testLabels[j]).push_back(' ');
    for (double x : model.testPosteriors[j]) text.append(number, formatNumber(x, number)).push_back(' ');
    text.push_back('\n');
  }
  return text;
}

TEST(ParallelResultWriter, WritesTheBytesOfOneThread) {
  const ResultFolder folder;
  struct Shape {
    std::size_t rows, d, k;
  };
  for (const Shape& shape : {Shape{0, 2, 2}, Shape{1, 2, 2}, Shape{4095, 3, 2},
                             Shape{4096, 4, 3}, Shape{4097, 1, 1}, Shape{20000, 4, 3},
                             Shape{33333, 16, 5}, Shape{6000, 200, 2}}) {
    std::ostringstream trace;
    trace << shape.rows << " rows, d " << shape.d << ", k " << shape.k;
    SCOPED_TRACE(trace.str());
    GaussianMixture model;
    fillTables(model, shape.rows, shape.d, shape.k, shape.rows * 31 + shape.d);
    const std::string expected = plainResult(model);
    for (std::size_t threads : {1, 2, 3, 8}) {
      ThreadPool pool(threads);
      std::string name = "threads";
      name += std::to_string(threads);
      const std::string stem = folder.path(name);
      mixfit::writeResults(model, stem, pool);
      EXPECT_EQ(readAll(stem + ".out"), expected) << threads << " threads";
    }
  }
}

// A result written directly (a FIFO: no new file, line by line) holds the same bytes.
TEST(ParallelResultWriter, WritesTheSameBytesDirectly) {
  const ResultFolder folder;
  GaussianMixture model;
  fillTables(model, 30000, 4, 3, 7);
  const std::string expected = plainResult(model);
  const std::string stem = folder.path("fifo");
  ASSERT_EQ(::mkfifo((stem + ".out").c_str(), 0600), 0);
  for (std::size_t threads : {1, 4}) {
    ThreadPool pool(threads);
    const int reader = ::open((stem + ".out").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string received;
    std::thread collect([&] {
      char block[65536];
      for (;;) {
        const ssize_t count = ::read(reader, block, sizeof block);
        if (count > 0) {
          received.append(block, static_cast<std::size_t>(count));
        } else if (count == 0 && !received.empty()) {
          break;
        } else {
          ::usleep(1000);
        }
      }
    });
    mixfit::writeResults(model, stem, pool);
    collect.join();
    ::close(reader);
    EXPECT_EQ(received, expected) << threads << " threads";
  }
}

}  // namespace
}  // namespace mixfit
