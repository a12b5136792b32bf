// Scaling of the training file reader and the result writer with the run's thread count (1, 2,
// 4, 8 and 15 threads): the reader on a training file of 1,000,000 rows of 4 values at 17
// significant digits (MB/s), as text and as CSV of the same numbers, the writer on 1,000,000 result lines of 4 values, a label and 3
// posteriors (lines/s). Google Benchmark's report goes to standard error; a summary table to
// standard output at the end.
//
//   mixfit-io-bench [--smoke] [--dir DIR] [Google Benchmark flags]
//       --smoke   tiny sizes and one iteration each: checks that every benchmark starts
//       --dir     where the generated files go (default /tmp/mixfit-io-bench)

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_gen.hpp"
#include "io/data_files.hpp"
#include "io/data_formats.hpp"
#include "io/result_writer.hpp"
#include "model/em_fit.hpp"
#include "model/gaussian_mixture.hpp"


// The one-thread pool of the calls that take no other.
static mixfit::ThreadPool& onePool() {
  static mixfit::ThreadPool pool(1);
  return pool;
}

namespace {

using mixfit::GaussianMixture;
namespace gen = mixfit::bench;

struct Config {
  std::string dir = "/tmp/mixfit-io-bench";
  std::size_t readRows = 1000000;
  std::size_t writeLines = 1000000;
};
Config config;

const std::vector<int> kThreadCounts = {1, 2, 4, 8, 15};

std::size_t fileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  return static_cast<std::size_t>(info.st_size);
}

const std::string& trainingFile() {
  static const std::string path = [] {
    const std::string p = config.dir + "/read-" + std::to_string(config.readRows) + "x4.txt";
    struct stat info {};
    if (::stat(p.c_str(), &info) != 0) {
      gen::DataShape shape{config.readRows, 4, 3, 101, 17};
      gen::writeTrainingFile(p, gen::generate(shape), shape);
    }
    return p;
  }();
  return path;
}

// The same numbers as CSV with a header: the text file with every space a comma, so that both
// files hold the same bytes but the header line, and the rates compare the readers alone.
const std::string& csvTrainingFile() {
  static const std::string path = [] {
    const std::string p = config.dir + "/read-" + std::to_string(config.readRows) + "x4.csv";
    struct stat info {};
    if (::stat(p.c_str(), &info) != 0) {
      std::ifstream in(trainingFile(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (char& ch : bytes) {
        if (ch == ' ') ch = ',';
      }
      std::ofstream out(p, std::ios::binary);
      out << "x1,x2,x3,x4\n" << bytes;
    }
    return p;
  }();
  return path;
}

// A model whose test tables and posteriors are those of a run: the rows, labels "c<cluster>",
// and posteriors under a mixture fitted for a few iterations to the same rows.
GaussianMixture& writeModel() {
  static std::unique_ptr<GaussianMixture> model;
  if (model) return *model;
  model = std::make_unique<GaussianMixture>();
  const std::size_t n = config.writeLines;
  gen::DataShape shape{n, 4, 3, 202, 17};
  gen::GeneratedData generated = gen::generate(shape);
  model->dimension = 4;
  model->clusterCount = 3;
  model->testRows = gen::trainingTable(generated, 4);
  for (std::size_t j = 0; j < n; ++j) {
    std::string label = "c";
    label += std::to_string(generated.cluster[j]);
    model->testLabels.append(label);
  }
  model->testLabels.append(model->testLabels[n - 1]);
  model->trainRows = gen::trainingTable(generated, 4);
  model->initialize(3);
  mixfit::fitMixture(onePool(), model->trainRows, n, model->means, model->variances,
                     model->weights, model->responsibilities, 0.0, 5);
  model->trainRows.release();
  model->responsibilities.release();
  mixfit::scoreRows(onePool(), model->testRows, n, model->means, model->variances,
                    model->weights, model->testPosteriors);
  return *model;
}

std::map<std::string, double> rates;  // "read T" -> MB/s, "write T" -> lines/s

void readTraining(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const std::string& path = trainingFile();
  GaussianMixture model;
  mixfit::ThreadPool pool(threads);
  for (auto _ : state) {
    model.trainRows.release();
    mixfit::readTrainingFile(model, path, pool);
    if (model.trainRows.rowCount() != config.readRows + 1) state.SkipWithError("wrong row count");
  }
  const double bytes = static_cast<double>(fileSize(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void readCsvTraining(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const std::string& path = csvTrainingFile();
  GaussianMixture model;
  mixfit::ThreadPool pool(threads);
  mixfit::InputFormat format;
  format.format = mixfit::DataFormat::csv;
  for (auto _ : state) {
    model.trainRows.release();
    mixfit::TrainingFileFacts facts;
    std::vector<std::string> names;
    mixfit::readTrainingData(model, path, format, pool, facts, names);
    if (model.trainRows.rowCount() != config.readRows + 1) state.SkipWithError("wrong row count");
  }
  const double bytes = static_cast<double>(fileSize(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void writeResults(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  GaussianMixture& model = writeModel();
  mixfit::ThreadPool pool(threads);
  const std::string stem = config.dir + "/write";
  for (auto _ : state) mixfit::writeResults(model, stem, pool);
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(config.writeLines) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      for (const char* counter : {"MB/s", "lines/s"}) {
        auto found = run.counters.find(counter);
        if (found != run.counters.end()) rates[name] = found->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments = {argv[0]};
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      config.dir = argv[++i];
    } else {
      arguments.push_back(argv[i]);
    }
  }
  if (smoke) {
    config.readRows = 200000;
    config.writeLines = 20000;
    config.dir += "-smoke";
  }
  ::mkdir(config.dir.c_str(), 0755);
  for (int threads : kThreadCounts) {
    auto* read = benchmark::RegisterBenchmark("io/read", readTraining)->Arg(threads);
    auto* readCsv = benchmark::RegisterBenchmark("io/read-csv", readCsvTraining)->Arg(threads);
    auto* write = benchmark::RegisterBenchmark("io/write", writeResults)->Arg(threads);
    for (auto* b : {read, readCsv, write}) {
      b->Unit(benchmark::kMillisecond)->UseRealTime();
      if (smoke) b->Iterations(1);
    }
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  SummaryReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("%-8s %14s %14s %12s %16s\n", "threads", "read MB/s", "csv MB/s", "text/csv",
              "write lines/s");
  for (int threads : kThreadCounts) {
    std::string suffix = "/";
    suffix += std::to_string(threads);
    const double text = rates["io/read" + suffix], csv = rates["io/read-csv" + suffix];
    std::printf("%-8d %14.0f %14.0f %12.2f %16.0f\n", threads, text, csv,
                csv > 0 ? text / csv : 0.0, rates["io/write" + suffix]);
  }
  return 0;
}
