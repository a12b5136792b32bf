/*
 * Turns a weights file into one number per training row, then takes the rows of weight 0 out of
 * the training table. Reading comes first, because the second step pairs weights[j] with row j and
 * relies on the two having the same count. Both steps treat zero as an exact value, so a tiny
 * positive weight keeps its row.
 */
#include "io/row_weights.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "io/data_files.hpp"
#include "io/text_scanner.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {

std::vector<double> readRowWeights(const std::string& weightsFileName, std::size_t rowCount,
                                   const std::string& trainingFileName) {
  TextScanner scanner;
  if (!scanner.open(weightsFileName)) {
    throw MixfitError(weightsFileName + ": cannot open the weights file (" +
                          std::strerror(scanner.openError()) + ")",
                      kExitDataError);
  }
  std::vector<double> weights;
  weights.reserve(rowCount);
  try {
    while (scanner.skipWhitespace()) {
      // Checked before the token is scanned, so a surplus token is reported as one too many even
      // if it is not a number.
      if (weights.size() == rowCount) {
        scanner.fail("a weight beyond the " + std::to_string(rowCount) + " rows of " +
                     trainingFileName + ": give one weight per row");
      }
      const double weight = scanner.scanNumber();
      // -0 is 0: the row is dropped like any of weight 0.
      if (weight < 0.0) {
        char shown[40];
        std::snprintf(shown, sizeof shown, "%.17g", weight);
        scanner.fail(std::string("the weight ") + shown +
                     " is negative: a weight counts how often its row was seen");
      }
      // -0.0 < 0.0 is false, so a negative zero gets this far and is stored as plain 0.0.
      weights.push_back(weight == 0.0 ? 0.0 : weight);
    }
    scanner.requireUnchanged(true);
  } catch (const InputUnreadable& failed) {
    throw MixfitError(weightsFileName + ": cannot read the weights file (" +
                          std::strerror(failed.error) + ")",
                      kExitDataError);
  } catch (const MixfitError&) {
    scanner.requireUnchanged(false);
    throw;
  }
  if (weights.size() < rowCount) {
    scanner.fail("the file ends after " + std::to_string(weights.size()) + " weights, for the " +
                 std::to_string(rowCount) + " rows of " + trainingFileName +
                 ": give one weight per row");
  }
  return weights;
}

// Weights {2, 0, 3} become {2, 3} with sum 5, and the table then holds three rows: the two kept
// and the end-of-file row.
double dropRowsOfWeightZero(GaussianMixture& model, std::vector<double>& weights) {
  RowTable& rows = model.trainRows;
  const std::size_t width = rows.width();
  std::size_t kept = 0;
  double total = 0.0;
  bool anyDropped = false;
  for (double weight : weights) anyDropped = anyDropped || weight == 0.0;
  if (!anyDropped) {
    for (double weight : weights) total += weight;
    return total;
  }
  DoubleBuffer values;
  values.reserve((weights.size() + 1) * width);
  for (std::size_t j = 0; j < weights.size(); ++j) {
    if (weights[j] == 0.0) continue;
    DataRow row = rows[j];
    for (std::size_t i = 0; i < width; ++i) values.push_back(row[i]);
    // Compacts in place: kept never exceeds j, so no weight is overwritten before it is read.
    weights[kept++] = weights[j];
    total += weights[j];
  }
  weights.resize(kept);
  // Must follow the loop, since the record repeats the last number kept; it is the extra row in
  // kept + 1.
  appendEndOfFileRecord(width, values, nullptr);
  RowTable compact(width);
  compact.appendRows(std::move(values), kept + 1);
  rows = std::move(compact);
  return total;
}

}  // namespace mixfit
