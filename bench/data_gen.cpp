/*
 * Draws rows from a seeded random mixture and prints them as text through a 1 MiB buffer. Both
 * file writers share writeRows, which for each row reserves space in a FileSink, formats straight
 * into it and commits the end pointer, then calls finish for the byte count. The data depend on
 * the order of the engine draws, so adding or moving a draw changes them.
 */
#include "data_gen.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

namespace mixfit::bench {
namespace {

// Uniform double in [0, 1) from the top 53 bits; independent of the library's distributions,
// so the data are the same with every standard library.
double uniform(std::mt19937_64& engine) {
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

// A standard normal value by the Box-Muller transform (one of each pair is used).
double normal(std::mt19937_64& engine) {
  double u1 = uniform(engine);
  double u2 = uniform(engine);
  // The logarithm of 0 would be infinite; the smallest nonzero result of uniform takes its place,
  // which limits the size of a normal value to about 8.57.
  if (u1 <= 0.0) u1 = 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

class FileSink {
public:
  explicit FileSink(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) throw std::runtime_error("cannot create " + path);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // Room for at least `bytes` more characters.
  char* reserve(std::size_t bytes) {
    if (used_ + bytes > kCapacity) flush();
    return buffer_.get() + used_;
  }
  // The end pointer must derive from the latest reserve, because a flush there restarts the buffer
  // at its beginning.
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }
  std::size_t finish() {
    flush();
    // Clearing file_ first keeps the destructor from closing the file again after a throw. The
    // result of fclose matters because stdio may write its last bytes only then.
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path_);
    return written_;
  }

private:
  void flush() {
    if (used_ > 0 && std::fwrite(buffer_.get(), 1, used_, file_) != used_) {
      throw std::runtime_error("cannot write " + path_);
    }
    written_ += used_;
    used_ = 0;
  }
  static constexpr std::size_t kCapacity = 1 << 20;
  std::string path_;
  std::FILE* file_;
  std::unique_ptr<char[]> buffer_{new char[kCapacity]};
  std::size_t used_ = 0;
  std::size_t written_ = 0;
};

std::size_t writeRows(const std::string& path, const GeneratedData& data, const DataShape& shape,
                      bool withLabels) {
  FileSink sink(path);
  const std::size_t d = shape.dimension;
  for (std::size_t j = 0; j < shape.rows; ++j) {
    // A value takes at most 32 characters plus a separator, hence 33. The 16 covers a space, the
    // c, up to 10 digits and the line feed, 13 in all. Four values reserve 148.
    char* out = sink.reserve(d * 33 + 16);
    for (std::size_t i = 0; i < d; ++i) {
      if (i > 0) *out++ = ' ';
      out = formatValue(data.values[j * d + i], shape.digits, out);
    }
    if (withLabels) {
      *out++ = ' ';
      *out++ = 'c';
      out = std::to_chars(out, out + 12, data.cluster[j]).ptr;
    }
    *out++ = '\n';
    sink.commit(out);
  }
  return sink.finish();
}

}  // namespace

char* formatValue(double value, int digits, char* out) {
  return std::to_chars(out, out + 32, value, std::chars_format::general, digits).ptr;
}

GeneratedData generate(const DataShape& shape) {
  // The row count is left out of the seed, so a larger shape starts with the same clusters and
  // rows; make_data relies on this when it takes test rows from the tail.
  std::mt19937_64 engine(shape.seed * 0x9E3779B97F4A7C15ull + shape.dimension * 131 +
                         shape.clusters);
  const std::size_t d = shape.dimension;
  const std::size_t k = shape.clusters == 0 ? 1 : shape.clusters;
  // Centres in [-10, 10)^D, spreads from 0.5 to 2.5 per coordinate, weights from 1 to 3 before
  // normalisation: clusters that overlap a little, so EM has work to do for many iterations.
  std::vector<double> centres(k * d), spreads(k), cumulative(k);
  double total = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t i = 0; i < d; ++i) centres[c * d + i] = 20.0 * uniform(engine) - 10.0;
    spreads[c] = 0.5 + 2.0 * uniform(engine);
    total += 1.0 + 2.0 * uniform(engine);
    cumulative[c] = total;
  }
  GeneratedData data;
  data.values.resize(shape.rows * d);
  data.cluster.resize(shape.rows);
  for (std::size_t j = 0; j < shape.rows; ++j) {
    // Scaling by total replaces normalising the weights. With cumulative sums 1.5, 4 and 6, a pick
    // of 4.2 passes two of them and selects cluster 2; a pick rounded up to total still stays in
    // the last cluster.
    const double pick = uniform(engine) * total;
    std::size_t c = 0;
    while (c + 1 < k && pick >= cumulative[c]) ++c;
    data.cluster[j] = static_cast<std::uint32_t>(c);
    for (std::size_t i = 0; i < d; ++i) {
      data.values[j * d + i] = centres[c * d + i] + spreads[c] * normal(engine);
    }
  }
  return data;
}

RowTable trainingTable(const GeneratedData& data, std::size_t dimension) {
  const std::size_t rows = data.values.size() / dimension;
  DoubleBuffer values;
  values.reserve((rows + 1) * dimension);
  for (double value : data.values) values.push_back(value);
  // Mirrors a reader whose extractions fail at the end of the file and keep the previous value:
  // rows of two values ending in 7 8 gain the row 8 8, and empty data gain zeros.
  const double last = data.values.empty() ? 0.0 : data.values.back();
  for (std::size_t i = 0; i < dimension; ++i) values.push_back(last);
  RowTable table(dimension);
  table.appendRows(std::move(values), rows + 1);
  return table;
}

std::size_t writeTrainingFile(const std::string& path, const GeneratedData& data,
                              const DataShape& shape) {
  return writeRows(path, data, shape, false);
}

std::size_t writeTestFile(const std::string& path, const GeneratedData& data,
                          const DataShape& shape) {
  return writeRows(path, data, shape, true);
}

}  // namespace mixfit::bench
