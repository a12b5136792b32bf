// Benchmarks of the readers, one EM iteration, the writer and a whole run of the program, each
// beside what it is measured against: the naive implementation (naive_em), the cost of one
// std::exp, or one bare write() per line. Google Benchmark's report goes to standard error; a
// summary table of all the numbers goes to standard output at the end.
//
//   mixfit-bench [--smoke] [--dir DIR] [Google Benchmark flags]
//       --smoke   tiny sizes and one iteration each: checks that every benchmark starts
//       --dir     where the generated files go (default /tmp/mixfit-bench)
//
//   mixfit-bench --probe idle | read-fast FILE | read-stream FILE | exec PROGRAM ARGS...
//   mixfit-bench --probe scale TRAIN TEST K [ITERATION_LIMIT]
//       One task in a fresh process, so that its peak resident memory is its own: the benchmarks
//       start these themselves; `scale` times each stage of a run in-process and prints them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data_gen.hpp"
#include "io/data_files.hpp"
#include "io/result_writer.hpp"
#include "model/em_fit.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/em_row_loops.hpp"
#include "model/mixture_math.hpp"
#include "model/portable_exp_log.hpp"
#include "naive_em.hpp"
#include "parallel/processor_count.hpp"

extern char** environ;

namespace {

using mixfit::GaussianMixture;
using mixfit::RowTable;
namespace naive = mixfit::naive;
namespace gen = mixfit::bench;
using Clock = std::chrono::steady_clock;

struct Shape {
  std::size_t n, d, k;
  std::string label() const {
    return "N=" + std::to_string(n) + " D=" + std::to_string(d) + " k=" + std::to_string(k);
  }
  std::string key() const {
    return std::to_string(n) + "x" + std::to_string(d) + "x" + std::to_string(k);
  }
};

struct Config {
  bool smoke = false;
  std::string dir = "/tmp/mixfit-bench";
  std::size_t readRows = 1000000;   // D = 4, 17 significant digits
  std::size_t writeLines = 1000000;  // D = 4, k = 3
  std::vector<Shape> emShapes = {{200000, 16, 8}, {1000000, 4, 3}, {100000, 64, 10}};
  // The thread-scaling table: these shapes at each thread count of scalingThreads().
  std::vector<Shape> scalingShapes = {
      {100000, 4, 3}, {1000000, 4, 3}, {200000, 16, 8}, {100000, 64, 10}};
  std::size_t runTestRows = 200000;  // the whole run trains on the reading file, k = 3
  // Per EM iteration of fitMixture: one fit of 2 + timedIterations iterations from the starting
  // parameters with epsilon 0, which no change can fall below; each iteration from the second
  // to the last but one is timed on its own (from one call of the fit's observer to the next),
  // and their median taken. The first iteration also pays what a fit pays once (the tables,
  // the column-major copy of the values and the first touch of its pages) and the last stores
  // no distances, so neither is a steady-state iteration.
  // The naive train has no observer: it runs once with a limit of 1 iteration and once with the
  // same 2 + timedIterations as the fast fit (so that their final parameters compare); both pay
  // the same setup and first iteration, so the difference of the two times over the
  // 1 + timedIterations others is the cost of one iteration.
  std::size_t timedIterations = 6;
};
Config config;
std::string selfPath;

// 1, 2, 4, 8 and the processors this process may use, as far as the machine has them.
std::vector<std::size_t> scalingThreads() {
  const std::size_t processors = mixfit::availableProcessorCount();
  std::vector<std::size_t> counts;
  for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    if (threads < processors) counts.push_back(threads);
  }
  counts.push_back(processors);
  return counts;
}

// One pool per thread count, started once and kept for the whole run of the benchmarks, as the
// program keeps its pool for a whole run.
mixfit::ThreadPool& poolOf(std::size_t threads) {
  static std::map<std::size_t, std::unique_ptr<mixfit::ThreadPool>> pools;
  auto& pool = pools[threads];
  if (!pool) pool = std::make_unique<mixfit::ThreadPool>(threads);
  return *pool;
}
mixfit::ThreadPool& onePool() { return poolOf(1); }

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::size_t fileSize(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  return static_cast<std::size_t>(info.st_size);
}

bool exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Peak resident memory of this process so far, in bytes (VmHWM).
double peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0.0;
}

struct ChildResult {
  int status = -1;
  double peakBytes = 0;
  double seconds = 0;
};

// Runs a program to its end with standard error discarded and standard output discarded or, when
// `output` is given, written to that file; its exit status, wall time and the ru_maxrss that
// wait4 gives. That figure is the child's peak only when the parent is small: Linux carries the
// high-water mark of the spawning process's memory over into the child through exec, so the
// benchmarks spawn measured programs through a fresh `--probe exec` process.
ChildResult runChild(const std::vector<std::string>& args, const std::string& output = "") {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0666);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ChildResult result;
  const auto start = Clock::now();
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  struct rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  result.seconds = secondsBetween(start, Clock::now());
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  return result;
}

// Runs `args` from a fresh probe process: the status, wall time and peak resident memory of the
// program alone (plus the few megabytes of the probe it was spawned from, see runChild).
ChildResult runMeasured(const std::vector<std::string>& args) {
  std::vector<std::string> probeArgs = {selfPath, "--probe", "exec"};
  probeArgs.insert(probeArgs.end(), args.begin(), args.end());
  const std::string output = config.dir + "/probe-output.txt";
  ChildResult probe = runChild(probeArgs, output);
  ChildResult result;
  std::ifstream in(output);
  if (probe.status != 0 || !(in >> result.status >> result.seconds >> result.peakBytes)) {
    throw std::runtime_error("the probe for " + args[0] + " failed");
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Data, generated once per process and shared by the benchmarks that need it.

constexpr std::uint64_t kReadSeed = 101;
constexpr std::uint64_t kWriteSeed = 202;

std::string readPath() {
  return config.dir + "/read-" + std::to_string(config.readRows) + "x4.txt";
}

const std::string& readFile() {
  static const std::string path = [] {
    const std::string p = readPath();
    if (!exists(p)) {
      gen::DataShape shape{config.readRows, 4, 3, kReadSeed, 17};
      gen::writeTrainingFile(p, gen::generate(shape), shape);
    }
    return p;
  }();
  return path;
}

const std::string& runTestFile() {
  static const std::string path = [] {
    const std::string p = config.dir + "/run-test-" + std::to_string(config.readRows) + "-" +
                          std::to_string(config.runTestRows) + ".txt";
    if (!exists(p)) {
      gen::DataShape shape{config.readRows + config.runTestRows, 4, 3, kReadSeed, 17};
      gen::GeneratedData all = gen::generate(shape), tail;
      tail.values.assign(all.values.begin() + static_cast<long>(config.readRows * 4),
                         all.values.end());
      tail.cluster.assign(all.cluster.begin() + static_cast<long>(config.readRows),
                          all.cluster.end());
      shape.rows = config.runTestRows;
      gen::writeTestFile(p, tail, shape);
    }
    return p;
  }();
  return path;
}

struct Parameters {
  RowTable means;
  std::vector<double> variances, weights;
};

Parameters copyOf(const Parameters& from) {
  Parameters to;
  to.means.reset(from.means.width());
  for (std::size_t c = 0; c < from.means.rowCount(); ++c) to.means.appendRow(from.means[c]);
  to.variances = from.variances;
  to.weights = from.weights;
  return to;
}

struct EmData {
  Shape shape;
  RowTable rows;  // n data rows and the end-of-file row
  Parameters start;
  naive::Table naiveRows;
  naive::Mixture naiveStart;
  std::vector<double> expArguments;  // -(d2 / (2 v)) as the densities of iteration 3 form them
};

const EmData& emData(const Shape& shape) {
  static std::map<std::string, std::unique_ptr<EmData>> cache;
  auto& slot = cache[shape.key()];
  if (slot) return *slot;
  slot = std::make_unique<EmData>();
  EmData& data = *slot;
  data.shape = shape;
  gen::DataShape dataShape{shape.n, shape.d, shape.k, 300 + shape.d, 17};
  gen::GeneratedData generated = gen::generate(dataShape);

  GaussianMixture model;
  model.trainRows = gen::trainingTable(generated, shape.d);
  model.dimension = static_cast<std::int32_t>(shape.d);
  model.initialize(static_cast<std::int32_t>(shape.k));
  data.rows = std::move(model.trainRows);
  data.start.means = std::move(model.means);
  data.start.variances = model.variances;
  data.start.weights = model.weights;

  for (std::size_t j = 0; j < data.rows.rowCount(); ++j) {
    data.naiveRows.emplace_back(data.rows[j].begin(), data.rows[j].end());
  }
  data.naiveStart = naive::initialize(data.naiveRows, static_cast<int>(shape.k));

  // Arguments of std::exp as they occur: the parameters after two iterations, the first rows.
  Parameters p = copyOf(data.start);
  RowTable responsibilities;
  mixfit::fitMixture(onePool(), data.rows, shape.n, p.means, p.variances, p.weights, responsibilities, 0.0,
                     2);
  const std::size_t sample = std::min<std::size_t>(shape.n, 65536 / shape.k);
  for (std::size_t j = 0; j < sample; ++j) {
    for (std::size_t c = 0; c < shape.k; ++c) {
      const double d2 = mixfit::squaredDistance(data.rows[j], p.means[c]);
      data.expArguments.push_back(-(d2 / (2.0 * p.variances[c])));
    }
  }
  return data;
}

// Final parameters of the timed EM runs, to show that fast and naive agree to the bit.
struct FinalParameters {
  std::vector<double> values;  // means, then variances, then weights
};
std::map<std::string, FinalParameters> finalFast, finalNaive, finalNaiveByComponent;
// The final parameters of the first timed run of each shape, at whatever thread count, and
// whether every run at every thread count gave exactly them.
std::map<std::string, FinalParameters> finalByThreads;
bool sameAcrossThreads = true;

struct WriteData {
  GaussianMixture model;
  naive::Table rows, posteriors;
  std::vector<std::string> labels;
  std::string fastOutput;  // the bytes the program's writer gives
  std::vector<std::size_t> lineEnds;
};

WriteData& writeData() {
  static std::unique_ptr<WriteData> data;
  if (data) return *data;
  data = std::make_unique<WriteData>();
  const std::size_t n = config.writeLines;
  gen::DataShape shape{n, 4, 3, kWriteSeed, 17};
  gen::GeneratedData generated = gen::generate(shape);
  GaussianMixture& model = data->model;
  model.dimension = 4;
  model.clusterCount = 3;
  model.testRows = gen::trainingTable(generated, 4);
  for (std::size_t j = 0; j < n; ++j) {
    model.testLabels.append("c" + std::to_string(generated.cluster[j]));
  }
  model.testLabels.append(model.testLabels[n - 1]);
  // Posteriors under a mixture fitted for a few iterations to the same rows.
  model.trainRows = gen::trainingTable(generated, 4);
  model.initialize(3);
  RowTable responsibilities;
  mixfit::fitMixture(onePool(), model.trainRows, n, model.means, model.variances, model.weights,
                     responsibilities, 0.0, 5);
  model.trainRows.release();
  mixfit::scoreRows(onePool(), model.testRows, n, model.means, model.variances, model.weights,
                    model.testPosteriors);
  for (std::size_t j = 0; j <= n; ++j) {
    data->rows.emplace_back(model.testRows[j].begin(), model.testRows[j].end());
    data->labels.emplace_back(model.testLabels[j]);
    if (j < n) {
      data->posteriors.emplace_back(model.testPosteriors[j].begin(),
                                    model.testPosteriors[j].end());
    }
  }
  const std::string path = config.dir + "/write-fast";
  mixfit::writeResults(model, path);
  data->fastOutput = fileBytes(path + ".out");
  for (std::size_t at = 0; at < data->fastOutput.size(); ++at) {
    if (data->fastOutput[at] == '\n') data->lineEnds.push_back(at + 1);
  }
  return *data;
}

bool naiveWriterSame = false;
bool naiveWriterChecked = false;

// ---------------------------------------------------------------------------------------------
// Benchmarks.

std::map<std::string, double> peakOf;  // task -> peak resident bytes of a fresh process

// Peak resident memory of `task` run in a fresh process, as the process's own VmHWM.
double probePeak(const std::string& task, const std::string& file) {
  auto key = task + " " + file;
  auto found = peakOf.find(key);
  if (found != peakOf.end()) return found->second;
  std::vector<std::string> args = {selfPath, "--probe", task};
  if (!file.empty()) args.push_back(file);
  const std::string output = config.dir + "/probe-output.txt";
  ChildResult result = runChild(args, output);
  double peak = 0;
  std::ifstream in(output);
  if (result.status != 0 || !(in >> peak)) throw std::runtime_error("probe " + task + " failed");
  return peakOf[key] = peak;
}

void setMemoryCounters(benchmark::State& state, const std::string& task, std::size_t values) {
  const double idle = probePeak("idle", "");
  const double peak = probePeak(task, readFile());
  const double doubles = static_cast<double>(values) * sizeof(double);
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["idle_MB"] = idle / 1e6;
  state.counters["doubles_MB"] = doubles / 1e6;
}

void BM_ReadFast(benchmark::State& state) {
  const std::string& path = readFile();
  const std::size_t bytes = fileSize(path);
  for (auto _ : state) {
    GaussianMixture model;
    mixfit::readTrainingFile(model, path);
    benchmark::DoNotOptimize(model.trainRows.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
  setMemoryCounters(state, "read-fast", (config.readRows + 1) * 4);
}

void BM_ReadStream(benchmark::State& state) {
  const std::string& path = readFile();
  const std::size_t bytes = fileSize(path);
  for (auto _ : state) {
    int dimension = 0;
    naive::Table rows = naive::readTrainingFile(path, dimension);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
  setMemoryCounters(state, "read-stream", (config.readRows + 1) * 4);
}

// The floors of reading: std::from_chars on the text already in memory, and read() of the file
// in 1 MiB blocks with nothing done to the bytes.
void BM_ReadFromCharsInMemory(benchmark::State& state) {
  const std::string text = fileBytes(readFile());
  for (auto _ : state) {
    const char* p = text.data();
    const char* end = p + text.size();
    double sum = 0.0;
    while (p < end) {
      while (p < end && (*p == ' ' || *p == '\n')) ++p;
      if (p == end) break;
      double value = 0.0;
      p = std::from_chars(p, end, value).ptr;
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_ReadRawBlocks(benchmark::State& state) {
  const std::string& path = readFile();
  std::vector<char> block(1 << 20);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    bytes = 0;
    for (ssize_t got; (got = ::read(fd, block.data(), block.size())) > 0;) {
      bytes += static_cast<std::size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

std::vector<double> flatten(const RowTable& means, const std::vector<double>& variances,
                            const std::vector<double>& weights) {
  std::vector<double> all(means.data(), means.data() + means.rowCount() * means.width());
  all.insert(all.end(), variances.begin(), variances.end());
  all.insert(all.end(), weights.begin(), weights.end());
  return all;
}

void BM_EmFast(benchmark::State& state, Shape shape, std::size_t threads,
               mixfit::SumOrder order) {
  const EmData& data = emData(shape);
  const std::size_t timed = config.timedIterations;
  mixfit::ThreadPool& pool = poolOf(threads);
  RowTable responsibilities;
  std::vector<Clock::time_point> ends;
  ends.reserve(timed + 2);
  const mixfit::IterationObserver stamp = [&](std::size_t, double) { ends.push_back(Clock::now()); };
  for (auto _ : state) {
    Parameters fit = copyOf(data.start);
    ends.clear();
    mixfit::fitMixture(pool, data.rows, shape.n, fit.means, fit.variances, fit.weights,
                       responsibilities, 0.0, 2 + timed, stamp,
                       mixfit::oneProcess(), order);
    std::vector<double> perIteration;
    for (std::size_t i = 1; i < ends.size() && i <= timed; ++i) {
      perIteration.push_back(secondsBetween(ends[i - 1], ends[i]));
    }
    std::sort(perIteration.begin(), perIteration.end());
    const double median = perIteration.empty() ? 0.0 : perIteration[perIteration.size() / 2];
    state.SetIterationTime(std::max(median, 1e-9));
    const std::vector<double> finals = flatten(fit.means, fit.variances, fit.weights);
    const bool blocked = order == mixfit::SumOrder::blocked;
    if (threads == 1 && !blocked) finalFast[shape.key()].values = finals;
    auto& first = finalByThreads[shape.key() + (blocked ? "/blocked" : "")];
    if (first.values.empty()) first.values = finals;
    if (std::memcmp(first.values.data(), finals.data(), finals.size() * sizeof(double)) != 0) {
      sameAcrossThreads = false;
    }
  }
  state.counters["N"] = static_cast<double>(shape.n);
}

// One chain of dependent additions, as a running sum is: the time of one addition is the
// floor of a sum that no worker may split. The terms are loaded from memory, independently of
// the chain, as the EM sums load theirs.
void BM_AdditionChain(benchmark::State& state) {
  std::vector<double> terms(1 << 16);
  for (std::size_t t = 0; t < terms.size(); ++t) terms[t] = 1e-9 * static_cast<double>(t % 7);
  const std::size_t rounds = config.smoke ? 1 : 64;
  for (auto _ : state) {
    double sum = 0.0;
    for (std::size_t round = 0; round < rounds; ++round) {
      for (double term : terms) sum += term;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["additions"] = static_cast<double>(terms.size() * rounds);
}

void BM_EmNaive(benchmark::State& state, Shape shape, naive::MeanLoops meanLoops) {
  const EmData& data = emData(shape);
  const std::size_t extra = 1 + config.timedIterations;
  for (auto _ : state) {
    naive::Mixture one = data.naiveStart, more = data.naiveStart;
    naive::Table r1, r2;
    const auto t0 = Clock::now();
    naive::train(data.naiveRows, one, r1, 0.0, 1, meanLoops);
    const auto t1 = Clock::now();
    naive::train(data.naiveRows, more, r2, 0.0, 1 + extra, meanLoops);
    const auto t2 = Clock::now();
    const double perIteration =
        (secondsBetween(t1, t2) - secondsBetween(t0, t1)) / static_cast<double>(extra);
    state.SetIterationTime(std::max(perIteration, 1e-9));
    RowTable means(shape.d);
    for (const naive::Row& mean : more.means) means.appendRow(mean);
    auto& finals = meanLoops == naive::MeanLoops::perCoordinate ? finalNaive : finalNaiveByComponent;
    finals[shape.key()].values = flatten(means, more.variances, more.weights);
  }
  state.counters["N"] = static_cast<double>(shape.n);
}

// One std::exp, on the arguments that the densities of this shape really take, each result
// consumed by a running sum so that none is left out. The calls are independent of one another,
// so this is the throughput of exp, the figure an iteration over N x k densities pays.
void BM_Exp(benchmark::State& state, Shape shape) {
  const std::vector<double>& arguments = emData(shape).expArguments;
  for (auto _ : state) {
    double sum = 0.0;
    for (double a : arguments) sum += std::exp(a);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * arguments.size()));
  state.counters["calls"] = static_cast<double>(arguments.size());
}

// The program's own exp and log (portable_exp_log.hpp) beside the C library's: 65,536 arguments
// of the ranges the normalised models use (exp on [-30, 0], log on [1e-3, 1e3], evenly in the
// logarithm), each form over the whole array. ns_per_value is the time of one value.
enum class MathForm { library, ownScalar, ownBaseline, ownAvx2 };

const std::vector<double>& mathArguments(bool forLog) {
  static const std::vector<double> arguments[2] = {
      [] {
        std::vector<double> values(65536);
        for (std::size_t i = 0; i < values.size(); ++i) {
          values[i] = -30.0 * static_cast<double>((i * 40503) % 65536) / 65536.0;
        }
        return values;
      }(),
      [] {
        std::vector<double> values(65536);
        for (std::size_t i = 0; i < values.size(); ++i) {
          values[i] = std::pow(10.0, -3.0 + 6.0 * static_cast<double>((i * 40503) % 65536) / 65536.0);
        }
        return values;
      }()};
  return arguments[forLog ? 1 : 0];
}

void BM_Math(benchmark::State& state, bool forLog, MathForm form) {
  if (form == MathForm::ownAvx2 && !mixfit::rowLoopSetAvailable(mixfit::RowLoopSet::avx2)) {
    state.SkipWithError("this processor lacks AVX2");
    return;
  }
  const std::vector<double>& in = mathArguments(forLog);
  std::vector<double> out(in.size());
  const std::size_t n = in.size();
  for (auto _ : state) {
    switch (form) {
      case MathForm::library:
        if (forLog) {
          for (std::size_t i = 0; i < n; ++i) out[i] = std::log(in[i]);
        } else {
          for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
        }
        break;
      case MathForm::ownScalar:
        if (forLog) {
          for (std::size_t i = 0; i < n; ++i) out[i] = mixfit::portableLog(in[i]);
        } else {
          for (std::size_t i = 0; i < n; ++i) out[i] = mixfit::portableExp(in[i]);
        }
        break;
      case MathForm::ownBaseline:
        (forLog ? mixfit::baseline::portableLogOfEach
                : mixfit::baseline::portableExpOfEach)(in.data(), out.data(), n);
        break;
      case MathForm::ownAvx2:
        (forLog ? mixfit::avx2::portableLogOfEach : mixfit::avx2::portableExpOfEach)(
            in.data(), out.data(), n);
        break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                         benchmark::Counter::kInvert);
}

void BM_WriteFast(benchmark::State& state) {
  WriteData& data = writeData();
  const std::string path = config.dir + "/write-fast";
  for (auto _ : state) mixfit::writeResults(data.model, path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.fastOutput.size()));
  state.counters["bytes"] = static_cast<double>(data.fastOutput.size());
}

// The same bytes, each line with one write() call: the cost of the flush after every line.
void BM_WriteBareLines(benchmark::State& state) {
  WriteData& data = writeData();
  const std::string path = config.dir + "/write-bare.out";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::size_t begin = 0;
    for (std::size_t end : data.lineEnds) {
      if (::write(fd, data.fastOutput.data() + begin, end - begin) < 0) {
        state.SkipWithError("write failed");
        break;
      }
      begin = end;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.fastOutput.size()));
  state.counters["bytes"] = static_cast<double>(data.fastOutput.size());
}

void BM_WriteOstream(benchmark::State& state) {
  WriteData& data = writeData();
  const std::string path = config.dir + "/write-ostream";
  for (auto _ : state) naive::writeResults(path, data.rows, data.labels, data.posteriors);
  naiveWriterSame = fileBytes(path + ".out") == data.fastOutput;
  naiveWriterChecked = true;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.fastOutput.size()));
  state.counters["bytes"] = static_cast<double>(data.fastOutput.size());
}

// The name of a benchmark of a scaling table: `stage`/threads<T>/`what`. Every stage that runs
// on the thread pool registers one benchmark per count of scalingThreads() under such names and
// adds one scalingRow to the scaling table (see TableReporter::printScaling).
std::string scalingName(const std::string& stage, std::size_t threads, const std::string& what) {
  return stage + "/threads" + std::to_string(threads) + "/" + what;
}

std::size_t runIterations = 0;

void BM_WholeRun(benchmark::State& state) {
  const std::string& train = readFile();
  const std::string& test = runTestFile();
  if (runIterations == 0) {
    GaussianMixture model;
    mixfit::readTrainingFile(model, train);
    model.initialize(3);
    runIterations = mixfit::fitMixture(onePool(), model.trainRows, model.trainRows.rowCount() - 1,
                                       model.means, model.variances, model.weights,
                                       model.responsibilities, model.epsilon)
                        .iterations;
  }
  ChildResult result;
  for (auto _ : state) {
    result = runMeasured({MIXFIT_PROGRAM, train, test, "3"});
    state.SetIterationTime(result.seconds);
    if (result.status != 0) {
      state.SkipWithError(("mixfit exited with status " + std::to_string(result.status)).c_str());
      break;
    }
  }
  state.counters["peak_MB"] = result.peakBytes / 1e6;
  state.counters["iterations"] = static_cast<double>(runIterations);
  state.counters["bytes"] = static_cast<double>(fileSize(train) + fileSize(test));
}

// ---------------------------------------------------------------------------------------------
// The summary table.

struct Measured {
  std::vector<double> seconds;  // per iteration, one entry per repetition
  std::map<std::string, double> counters;
  bool failed = false;

  double median() const {
    if (seconds.empty()) return NAN;
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t m = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[m] : 0.5 * (sorted[m - 1] + sorted[m]);
  }
  // Half the range of the repetitions, relative to the median, in per cent.
  double noise() const {
    if (seconds.size() < 2) return NAN;
    auto [low, high] = std::minmax_element(seconds.begin(), seconds.end());
    return 50.0 * (*high - *low) / median();
  }
  double counter(const std::string& name) const {
    auto found = counters.find(name);
    return found == counters.end() ? NAN : found->second;
  }
};

class TableReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      Measured& m = measured_[run.run_name.function_name];
      if (run.error_occurred) {
        m.failed = true;
        continue;
      }
      m.seconds.push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      for (const auto& [name, counter] : run.counters) m.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    printTable();
  }

  bool anyFailed() const {
    for (const auto& entry : measured_) {
      if (entry.second.failed || entry.second.seconds.empty()) return true;
    }
    return false;
  }

private:
  const Measured* find(const std::string& name) const {
    auto found = measured_.find(name);
    return found == measured_.end() ? nullptr : &found->second;
  }

  static std::string noiseText(const Measured& m) {
    char text[32];
    if (std::isnan(m.noise())) return "";
    std::snprintf(text, sizeof text, "+-%.1f%%", m.noise());
    return text;
  }

  void throughputRow(const char* title, const std::string& name, double reference) const {
    const Measured* m = find(name);
    if (m == nullptr) return;
    const double mbs = m->counter("bytes") / m->median() / 1e6;
    std::printf("  %-34s %9.1f MB/s %9.1f ms  %-8s", title, mbs, m->median() * 1e3,
                noiseText(*m).c_str());
    if (!std::isnan(reference)) std::printf("  %6.2fx", reference / m->median());
    if (!std::isnan(m->counter("peak_MB"))) {
      const double over = (m->counter("peak_MB") - m->counter("idle_MB")) / m->counter("doubles_MB");
      std::printf("  peak %7.1f MB (%.2fx the %.1f MB of doubles)", m->counter("peak_MB"), over,
                  m->counter("doubles_MB"));
    }
    std::printf("\n");
  }

  void printTable() const {
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("\n================ mixfit benchmarks%s ================\n",
                config.smoke ? " (SMOKE: tiny sizes, numbers meaningless)" : "");
    std::printf("medians over the repetitions; +-%% is half their range; load average now %.2f\n",
                load[0]);

    const Measured* stream = find("read/stream");
    const double streamTime = stream ? stream->median() : NAN;
    if (const Measured* m = find("read/fast")) {
      std::printf("\nReading %zu rows x 4 values, 17 significant digits (%.1f MB)   [x: speed relative to the stream reader]\n",
                  config.readRows, m->counter("bytes") / 1e6);
    }
    throughputRow("program reader", "read/fast", streamTime);
    throughputRow("operator>> stream reader (naive)", "read/stream", streamTime);
    throughputRow("from_chars alone, text in memory", "read/from_chars_in_memory", streamTime);
    throughputRow("read() of the file, 1 MiB blocks", "read/raw_read_blocks", streamTime);

    std::printf("\nOne EM iteration, ms         program   naive A  speedup   naive B  speedup   exp ns"
                "  N*k*exp ms  program/floor  same doubles\n");
    for (const Shape& shape : config.emShapes) {
      const Measured* fast = find("em/fast/" + shape.key());
      const Measured* slow = find("em/naive/" + shape.key());
      const Measured* slowB = find("em/naive_by_component/" + shape.key());
      const Measured* exps = find("exp/" + shape.key());
      if (fast == nullptr) continue;
      const double fastMs = fast->median() * 1e3;
      const double naiveMs = slow ? slow->median() * 1e3 : NAN;
      const double naiveBMs = slowB ? slowB->median() * 1e3 : NAN;
      const double expNs = exps ? exps->median() / exps->counter("calls") * 1e9 : NAN;
      const double floorMs = static_cast<double>(shape.n * shape.k) * expNs * 1e-6;
      auto same = [&](const std::map<std::string, FinalParameters>& other) {
        auto a = finalFast.find(shape.key());
        auto b = other.find(shape.key());
        if (a == finalFast.end() || b == other.end()) return "-";
        return a->second.values.size() == b->second.values.size() &&
                       std::memcmp(a->second.values.data(), b->second.values.data(),
                                   a->second.values.size() * sizeof(double)) == 0
                   ? "yes"
                   : "NO";
      };
      std::printf("  %-25s %8.2f %9.1f %7.1fx %9.1f %7.1fx %8.2f %11.2f %14.2f  %s, %s\n",
                  shape.label().c_str(), fastMs, naiveMs, naiveMs / fastMs, naiveBMs,
                  naiveBMs / fastMs, expNs, floorMs, fastMs / floorMs, same(finalNaive),
                  same(finalNaiveByComponent));
      std::printf("  %-25s %8s %9s %8s %9s %8s %8s\n", "", noiseText(*fast).c_str(),
                  slow ? noiseText(*slow).c_str() : "", "", slowB ? noiseText(*slowB).c_str() : "",
                  "", exps ? noiseText(*exps).c_str() : "");
    }
    std::printf("  naive A: mean sums for c, for i, for j (as the formula reads); naive B: for c, for j,\n"
                "  for i (one pass over the rows per component). Same sums, same order, same doubles.\n");

    std::printf("\nexp and log, ns per value over 65,536 arguments   C library  own scalar  own baseline  own AVX2\n");
    for (const char* function : {"exp", "log"}) {
      std::printf("  %-47s", function);
      for (const char* form : {"c_library", "own_scalar", "own_baseline_array", "own_avx2_array"}) {
        const Measured* m = find(std::string("math/") + function + "/" + form);
        const double ns = m && !m->failed ? m->median() / 65536.0 * 1e9 : NAN;
        std::printf(" %10.2f", ns);
      }
      std::printf("\n");
    }
    std::printf("  own: the program's own exp and log (the normalised models'), the same bits in\n"
                "  every form; the C library's serves the default model.\n");

    printScaling();

    const Measured* bare = find("write/bare_write_per_line");
    if (const Measured* m = find("write/fast")) {
      std::printf("\nWriting %zu result lines, D=4, k=3 (%.1f MB)   [x: speed relative to one bare write() per line]\n",
                  config.writeLines, m->counter("bytes") / 1e6);
    }
    const double bareTime = bare ? bare->median() : NAN;
    throughputRow("program writer", "write/fast", bareTime);
    throughputRow("one bare write() per line", "write/bare_write_per_line", bareTime);
    throughputRow("ostream per number (naive)", "write/ostream", bareTime);
    if (naiveWriterChecked) {
      std::printf("  naive writer gives the same bytes: %s\n", naiveWriterSame ? "yes" : "NO");
    }
    if (const Measured* fast = find("write/fast")) {
      if (bare) std::printf("  program writer / bare writes: %.2f (time ratio)\n", fast->median() / bare->median());
    }

    if (const Measured* m = find("run/program")) {
      std::printf("\nWhole run: mixfit TRAIN TEST 3, %zu training rows x 4, %zu test records (%.1f MB of input)\n",
                  config.readRows, config.runTestRows, m->counter("bytes") / 1e6);
      std::printf("  wall %.3f s %s, %g EM iterations to convergence, peak RSS %.1f MB\n",
                  m->median(), noiseText(*m).c_str(), m->counter("iterations"),
                  m->counter("peak_MB"));
    }
    std::printf("\n");
  }

  // One row of a scaling table: the median of `stage`/threads<T>/`what` for each thread count,
  // then `floorMs` (NaN: none) and the speedup of the most threads over one.
  void scalingRow(const std::string& title, const std::string& stage, const std::string& what,
                  double scale, double floorValue) const {
    std::printf("  %-25s", title.c_str());
    double first = NAN, last = NAN;
    for (std::size_t threads : scalingThreads()) {
      const Measured* m = find(scalingName(stage, threads, what));
      const double value = m ? m->median() * scale : NAN;
      if (std::isnan(first)) first = value;
      last = value;
      std::printf(" %8.2f", value);
    }
    std::printf(" %8.2f %7.1fx\n", floorValue, first / last);
  }

  void scalingHeader(const char* title) const {
    std::printf("\n%-27s", title);
    for (std::size_t threads : scalingThreads()) std::printf(" %5zu thr", threads);
    std::printf("    floor  speedup\n");
  }

  // The thread-scaling tables. The floor of an EM iteration is the longest chain of dependent
  // additions it holds: each mean sum (N additions), then, once the new means are known, each
  // variance sum (N x D) beside the grand total (N x k).
  void printScaling() const {
    const Measured* chain = find("chain/addition");
    const double additionNs = chain ? chain->median() / chain->counter("additions") * 1e9 : NAN;
    scalingHeader("One EM iteration, ms");
    for (const Shape& shape : config.scalingShapes) {
      const double chainLength =
          static_cast<double>(shape.n) * (1.0 + static_cast<double>(std::max(shape.d, shape.k)));
      scalingRow(shape.label(), "em", shape.key(), 1e3, chainLength * additionNs * 1e-6);
    }
    // The blocked order has no chain over the rows: its floor is the chain over the blocks.
    scalingHeader("... in the blocked order, ms");
    for (const Shape& shape : config.scalingShapes) {
      const double chainLength = static_cast<double>(shape.n) / 1024.0 *
                                 (1.0 + static_cast<double>(std::max(shape.d, shape.k)));
      scalingRow(shape.label(), "em-blocked", shape.key(), 1e3, chainLength * additionNs * 1e-6);
    }
    std::printf("  blocked / ordered at %zu threads:", scalingThreads().back());
    for (const Shape& shape : config.scalingShapes) {
      const Measured* o = find(scalingName("em", scalingThreads().back(), shape.key()));
      const Measured* b = find(scalingName("em-blocked", scalingThreads().back(), shape.key()));
      std::printf("  %s %.2f", shape.key().c_str(), o && b ? b->median() / o->median() : NAN);
    }
    std::printf("\n  blocked / ordered at 1 thread:  ");
    for (const Shape& shape : config.scalingShapes) {
      const Measured* o = find(scalingName("em", 1, shape.key()));
      const Measured* b = find(scalingName("em-blocked", 1, shape.key()));
      std::printf("  %s %.2f", shape.key().c_str(), o && b ? b->median() / o->median() : NAN);
    }
    std::printf("\n");
    std::printf("  floor: %.2f ns per dependent addition; the same doubles at every thread count: %s\n",
                additionNs, sameAcrossThreads ? "yes" : "NO");
    // Reading and writing scaling rows: register "read"/"write" benchmarks under scalingName
    // and add their rows here, with scalingHeader for their own units.
  }

  std::map<std::string, Measured> measured_;
};

// ---------------------------------------------------------------------------------------------

void registerBenchmarks() {
  const bool smoke = config.smoke;
  auto tune = [smoke](benchmark::internal::Benchmark* b, int repetitions, double minTime,
                      bool manualTime = false) {
    if (manualTime) {
      b->UseManualTime();
    } else {
      b->UseRealTime();
    }
    b->Unit(benchmark::kMillisecond);
    if (smoke) {
      b->Iterations(1)->Repetitions(1);
    } else {
      b->Repetitions(repetitions)->MinTime(minTime);
    }
  };
  tune(benchmark::RegisterBenchmark("read/fast", BM_ReadFast), 5, 1.0);
  tune(benchmark::RegisterBenchmark("read/stream", BM_ReadStream), 3, 1.0);
  tune(benchmark::RegisterBenchmark("read/from_chars_in_memory", BM_ReadFromCharsInMemory), 5, 0.5);
  tune(benchmark::RegisterBenchmark("read/raw_read_blocks", BM_ReadRawBlocks), 5, 0.5);
  for (const Shape& shape : config.emShapes) {
    auto* fast = benchmark::RegisterBenchmark(("em/fast/" + shape.key()).c_str(), BM_EmFast, shape,
                                              std::size_t{1}, mixfit::SumOrder::ordered);
    tune(fast, 5, 0.5, true);
    for (auto loops : {naive::MeanLoops::perCoordinate, naive::MeanLoops::perComponent}) {
      const std::string name = loops == naive::MeanLoops::perCoordinate ? "em/naive/" : "em/naive_by_component/";
      auto* slow = benchmark::RegisterBenchmark((name + shape.key()).c_str(), BM_EmNaive, shape, loops);
      slow->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(smoke ? 1 : 3);
    }
    tune(benchmark::RegisterBenchmark(("exp/" + shape.key()).c_str(), BM_Exp, shape), 5, 0.2);
  }
  tune(benchmark::RegisterBenchmark("chain/addition", BM_AdditionChain), 5, 0.2);
  for (const bool forLog : {false, true}) {
    const std::string name = forLog ? "math/log/" : "math/exp/";
    const std::pair<const char*, MathForm> forms[] = {{"c_library", MathForm::library},
                                                      {"own_scalar", MathForm::ownScalar},
                                                      {"own_baseline_array", MathForm::ownBaseline},
                                                      {"own_avx2_array", MathForm::ownAvx2}};
    for (const auto& [formName, form] : forms) {
      auto* math = benchmark::RegisterBenchmark((name + formName).c_str(), BM_Math, forLog, form);
      tune(math, 5, 0.2);
      math->Unit(benchmark::kMicrosecond);
    }
  }
  for (const Shape& shape : config.scalingShapes) {
    for (std::size_t threads : scalingThreads()) {
      // A fixed count: each timed step is one fit of 2 + timedIterations iterations.
      for (const auto order : {mixfit::SumOrder::ordered, mixfit::SumOrder::blocked}) {
        const std::string stage = order == mixfit::SumOrder::blocked ? "em-blocked" : "em";
        auto* scaling = benchmark::RegisterBenchmark(
            scalingName(stage, threads, shape.key()).c_str(), BM_EmFast, shape, threads, order);
        scaling->UseManualTime()->Unit(benchmark::kMillisecond);
        scaling->Iterations(smoke ? 1 : 3)->Repetitions(smoke ? 1 : 5);
      }
    }
  }
  tune(benchmark::RegisterBenchmark("write/fast", BM_WriteFast), 5, 0.5);
  tune(benchmark::RegisterBenchmark("write/bare_write_per_line", BM_WriteBareLines), 5, 0.5);
  auto* ostream = benchmark::RegisterBenchmark("write/ostream", BM_WriteOstream);
  ostream->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(smoke ? 1 : 3);
  auto* run = benchmark::RegisterBenchmark("run/program", BM_WholeRun);
  run->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(smoke ? 1 : 3);
}

int probe(int argc, char** argv) {
  const std::string task = argc > 2 ? argv[2] : "";
  if (task == "idle") {
    std::printf("%.0f\n", peakResidentBytes());
    return 0;
  }
  if (task == "read-fast" && argc > 3) {
    GaussianMixture model;
    mixfit::readTrainingFile(model, argv[3]);
    std::printf("%.0f\n", peakResidentBytes());
    return model.trainRows.empty() ? 1 : 0;
  }
  if (task == "read-stream" && argc > 3) {
    int dimension = 0;
    const bool empty = naive::readTrainingFile(argv[3], dimension).empty();
    std::printf("%.0f\n", peakResidentBytes());
    return empty ? 1 : 0;
  }
  if (task == "exec" && argc > 3) {
    std::vector<std::string> args(argv + 3, argv + argc);
    ChildResult result = runChild(args);
    std::printf("%d %.6f %.0f\n", result.status, result.seconds, result.peakBytes);
    return 0;
  }
  if (task == "scale" && argc > 5) {
    const std::string train = argv[3], test = argv[4];
    const int k = std::atoi(argv[5]);
    const std::size_t limit =
        argc > 6 ? std::strtoull(argv[6], nullptr, 10) : static_cast<std::size_t>(-1);
    GaussianMixture model;
    auto t0 = Clock::now();
    mixfit::readTrainingFile(model, train);
    auto t1 = Clock::now();
    const double values = static_cast<double>(model.trainRows.rowCount() * model.trainRows.width());
    std::printf("read      %.2f s  %.1f MB/s  %zu rows x %d  doubles %.1f MB  peak RSS %.1f MB\n",
                secondsBetween(t0, t1), static_cast<double>(fileSize(train)) / secondsBetween(t0, t1) / 1e6,
                model.trainRows.rowCount(), model.dimension, values * 8 / 1e6,
                peakResidentBytes() / 1e6);
    std::fflush(stdout);
    model.initialize(k);
    t0 = Clock::now();
    mixfit::FitSummary summary = mixfit::fitMixture(
        onePool(), model.trainRows, model.trainRows.rowCount() - 1, model.means, model.variances,
        model.weights, model.responsibilities, model.epsilon, limit);
    t1 = Clock::now();
    std::printf("train     %.2f s  %zu iterations (%s)  %.1f ms per iteration  responsibilities %.1f MB  peak RSS %.1f MB\n",
                secondsBetween(t0, t1), summary.iterations,
                summary.converged ? "converged" : "stopped by the limit",
                secondsBetween(t0, t1) / static_cast<double>(summary.iterations) * 1e3,
                static_cast<double>(model.responsibilities.rowCount() * model.responsibilities.width()) * 8 / 1e6,
                peakResidentBytes() / 1e6);
    std::fflush(stdout);
    t0 = Clock::now();
    mixfit::readTestFile(model, test);
    model.score(onePool()); mixfit::writeResults(model, test);
    t1 = Clock::now();
    std::printf("score     %.2f s  %zu test records  peak RSS %.1f MB\n", secondsBetween(t0, t1),
                model.testRows.rowCount() - 1, peakResidentBytes() / 1e6);
    return 0;
  }
  std::fprintf(stderr, "mixfit-bench: unknown probe\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  char resolved[4096];
  const ssize_t length = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  selfPath = length > 0 ? std::string(resolved, static_cast<std::size_t>(length)) : argv[0];
  if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return probe(argc, argv);

  // Our own flags first; the rest goes to Google Benchmark.
  std::vector<char*> rest = {argv[0]};
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--smoke") == 0) {
      config.smoke = true;
    } else if (std::strcmp(argv[a], "--dir") == 0 && a + 1 < argc) {
      config.dir = argv[++a];
    } else {
      rest.push_back(argv[a]);
    }
  }
  if (config.smoke) {
    config.readRows = 5000;
    config.writeLines = 5000;
    config.emShapes = {{2000, 16, 8}, {10000, 4, 3}, {1000, 64, 10}};
    config.scalingShapes = {{10000, 4, 3}, {2000, 16, 8}};
    config.runTestRows = 1000;
    config.timedIterations = 1;
  }
  ::mkdir(config.dir.c_str(), 0777);
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;
  registerBenchmarks();
  TableReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mixfit-bench: %s\n", error.what());
    return 1;
  }
  benchmark::Shutdown();
  return reporter.anyFailed() ? 1 : 0;
}
