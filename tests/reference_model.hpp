#pragma once

// A plain reference implementation of the mixture's arithmetic, kept only for the tests: tables
// are vectors of vectors, every loop runs in the documented nesting (component outermost where
// a step is written per component), and every table is built fresh in every iteration. The fast
// kernels must give exactly the same doubles.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "model/tables.hpp"

namespace mixfit::reference {

using Row = std::vector<double>;
using Matrix = std::vector<Row>;

// exp(-(d2 / (2 v))) / (v * 2.506628), d2 summed from 0.0 in increasing coordinate order.
double squaredDistance(const Row& row, const Row& mean);
double componentDensity(const Row& row, const Row& mean, double variance);

// (densities[c] * weights[c]) * (1.0 / s), s the weighted sum from 0.0 in increasing c.
Row normalizePosteriors(const Row& densities, const Row& weights);

// The posteriors of one row under the mixture, as training and scoring form them: the plain
// formula for a normal, positive, finite weighted sum, the log-space formula otherwise.
Row rowPosteriors(const Row& row, const Matrix& means, const Row& variances, const Row& weights,
                  const Row& densities);

// How many rows rowPosteriors has sent to the log-space formula so far: lets a test show that
// its inputs reach that path.
std::size_t logSpaceRowCount();

struct Parameters {
  Matrix means;
  Row variances;
  Row weights;
};

// Starting parameters from `rows` (every entry read from the file, the end-of-file row last):
// means are rows 0 to clusterCount - 1 by position; the variance and the overall mean come from
// the used rows only. clusterCount must not exceed rows.size().
Parameters initialize(const Matrix& rows, int clusterCount);

struct FitResult {
  // Iterations run. When `failed`, the iteration whose checks failed (0: the starting variance).
  std::size_t iterations = 0;
  bool failed = false;
  bool converged = false;  // the change fell below epsilon
  double change = 0.0;     // the change of the final iteration run
  Matrix responsibilities;
};

// EM over rows 0 to usedRows - 1 until the change of the means is below `epsilon`, or a check
// fails, or `iterationLimit` iterations have run (then the means are those of the last update).
FitResult train(const Matrix& rows, std::size_t usedRows, Parameters& parameters, double epsilon,
                std::size_t iterationLimit = std::numeric_limits<std::size_t>::max());

// The posteriors of rows 0 to usedRows - 1.
Matrix score(const Matrix& rows, std::size_t usedRows, const Parameters& parameters);

// The result file's text of one number.
std::string formatNumber(double value);

// Conversions between the library's tables and the reference's.
Matrix toMatrix(const RowTable& table);
RowTable toTable(const Matrix& rows, std::size_t width);

}  // namespace mixfit::reference
