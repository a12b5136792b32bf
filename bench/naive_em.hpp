#pragma once

// A straightforward implementation of the whole computation, kept only to measure the program
// against: one std::vector per row, the loops nested exactly as the model describes them
// (component outermost in the M-step sums), fresh tables in every iteration, one function call
// per density, `operator>>` per number in the readers and an ostream per number in the writer.
// It must give the same doubles and the same bytes as the program on well-formed input; the
// self-check (mixfit-bench-check) verifies that.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace mixfit::naive {

using Row = std::vector<double>;
using Table = std::vector<Row>;

struct Mixture {
  Table means;
  std::vector<double> variances;
  std::vector<double> weights;
};

// Reads a training file as the model describes it: the row length from the spaces of the first
// line, then every number with `operator>>`, `dimension` numbers to a row, until the end of the
// file; the last row is the end-of-file row. Returns the rows; sets `dimension`.
Table readTrainingFile(const std::string& path, int& dimension);

// Reads a test file: records of `dimension` numbers and a label, until the end of the file.
Table readTestFile(const std::string& path, int dimension, std::vector<std::string>& labels);

// The starting parameters: training rows 0 to clusterCount - 1 as means, the mean squared
// distance from the overall mean as every variance, 1 / clusterCount as every weight.
Mixture initialize(const Table& rows, int clusterCount);

double componentDensity(const Row& row, const Row& mean, double variance);
Row normalizePosteriors(const Row& densities, const std::vector<double>& weights);

// How the sums of the new means walk the tables. Both add every sum's terms in the same order
// and give the same doubles.
enum class MeanLoops {
  // for c, for i, for j: one pass over all rows for every mean coordinate, the loops exactly as
  // the formula is written.
  perCoordinate,
  // for c, for j, for i: one pass over the rows per component, all D sums of a component side
  // by side.
  perComponent,
};

// EM iterations over rows 0 to rows.size() - 2 until the means move less than `epsilon`, or
// `iterationLimit` iterations have run. Returns the number of iterations; `responsibilities`
// holds the final iteration's rows.
std::size_t train(const Table& rows, Mixture& mixture, Table& responsibilities, double epsilon,
                  std::size_t iterationLimit = std::numeric_limits<std::size_t>::max(),
                  MeanLoops meanLoops = MeanLoops::perCoordinate);

// The posteriors of every used test row (all but the last).
Table classify(const Table& rows, const Mixture& mixture);

// Writes `testFileName` + ".out" through an ofstream, one number at a time, flushing after
// every line.
void writeResults(const std::string& testFileName, const Table& rows,
                  const std::vector<std::string>& labels, const Table& posteriors);

}  // namespace mixfit::naive
