#pragma once

// Seeded synthetic data for the benchmarks, the self-check and make-data: rows drawn from a
// mixture of spherical Gaussian clusters with random centres, spreads and weights.

#include <cstdint>
#include <string>
#include <vector>

#include "model/tables.hpp"

namespace mixfit::bench {

struct DataShape {
  std::size_t rows = 0;        // data rows (the end-of-file row is not counted)
  std::size_t dimension = 1;   // values per row
  std::size_t clusters = 3;    // clusters the rows are drawn from
  std::uint64_t seed = 1;
  int digits = 17;             // significant digits in the files
};

// The rows of `shape`, in the order the files hold them, plus the index of the cluster that
// drew each row. Deterministic for a given shape.
struct GeneratedData {
  std::vector<double> values;        // rows * dimension values, row after row
  std::vector<std::uint32_t> cluster;  // one per row
};
GeneratedData generate(const DataShape& shape);

// The generated rows as a training table would hold them after reading a file that ends with
// a line end: the data rows, then the end-of-file row (copies of the last value).
RowTable trainingTable(const GeneratedData& data, std::size_t dimension);

// Writes a training file: one row per line, values separated by single spaces, each line ending
// with a line feed, every value printed with `digits` significant digits. Returns the bytes
// written. Throws std::runtime_error when the file cannot be written.
std::size_t writeTrainingFile(const std::string& path, const GeneratedData& data,
                              const DataShape& shape);

// Writes a test file: each row followed by its label ("c" and the cluster index), one record
// per line, each line ending with a line feed.
std::size_t writeTestFile(const std::string& path, const GeneratedData& data,
                          const DataShape& shape);

// Formats `value` with `digits` significant digits in the shortest of fixed and scientific
// notation, as printf's %.*g does. Returns the end of the text (at most 32 characters).
char* formatValue(double value, int digits, char* out);

}  // namespace mixfit::bench
