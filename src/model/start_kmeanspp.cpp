/*
 * Picks centre rows one at a time, weighted by squared distance, then turns them into starting
 * parameters through one-or-zero responsibilities and one M-step. Each process holds a slice of
 * the file but walks the same random stream, so every process must make the same draws and the
 * same carry calls in the same order. Threads share the distance work row by row, while the
 * running sums are added serially in row order, so the choice of centres does not depend on the
 * thread count.
 */
#include "model/start_kmeanspp.hpp"

#include <algorithm>
#include <cmath>

#include "model/mixfit_error.hpp"
#include "model/mixture_math.hpp"
#include "model/policy_fit.hpp"
#include "model/random_stream.hpp"
#include "model/start_responsibilities.hpp"

namespace mixfit {
namespace {

// Takes one draw from the stream. With u = 0.5 and 7 rows, 3.5 is cut to row 3; the clamp covers a
// product that rounds up to fileRows. Needs fileRows above 0, since fileRows - 1 would wrap.
std::size_t uniformRow(RandomStream& random, std::size_t fileRows) {
  const double u = random.uniform();
  const auto row = static_cast<std::size_t>(u * static_cast<double>(fileRows));
  return row < fileRows ? row : fileRows - 1;
}

// Runs task(j) for every used row, rows shared among the workers.
template <typename Task>
void forEachRow(ThreadPool& pool, std::size_t usedRows, double workPerRow, const Task& task) {
  const std::size_t workers = pool.workersFor(static_cast<double>(usedRows) * workPerRow);
  pool.run(workers, [&](std::size_t worker) {
    // An index at or past the requested count has no share of the rows.
    if (worker >= workers) return;
    const IndexRange range = partitionRange(usedRows, workers, worker);
    for (std::size_t j = range.begin; j < range.end; ++j) task(j);
  });
}

// A message that names one row of the file and carries its values: [found, row, values...].
// Each process, in row order, may put in a row of its own; the last one put in reaches all.
class RowMessage {
public:
  explicit RowMessage(std::size_t d) : message_(d + 2, 0.0) {}
  bool found() const { return message_[0] != 0.0; }
  std::size_t row() const { return static_cast<std::size_t>(message_[1]); }
  DataRow values() const { return {message_.data() + 2, message_.size() - 2}; }
  void put(std::size_t fileRow, DataRow values) {
    message_[0] = 1.0;
    // The row number travels as a double, which is exact up to 2^53.
    message_[1] = static_cast<double>(fileRow);
    std::copy(values.begin(), values.end(), message_.begin() + 2);
  }
  // Hands the message on through `carrier`; `here` may put in a row of this process.
  template <typename Here>
  void pass(SumCarrier& carrier, const Here& here) {
    // `here` runs inside the carry, so it sees what earlier processes put in and can keep or
    // replace it.
    carrier.carry(SumRound::modelRound, message_.data(), message_.size(), [&] { here(*this); });
  }

private:
  std::vector<double> message_;
};

// The values of file row `fileRow`, from whichever process holds it.
RowMessage rowOfFile(const TrainingRows& training, std::size_t firstRow, std::size_t fileRow,
                     SumCarrier& carrier) {
  RowMessage message(training.rows.width());
  message.pass(carrier, [&](RowMessage& m) {
    // The first test must come first: for a row before this process's slice the unsigned
    // subtraction would wrap. Every process makes the call, but only the holder of the row fills
    // the message.
    if (fileRow >= firstRow && fileRow - firstRow < training.usedRows) {
      m.put(fileRow, training.rows[fileRow - firstRow]);
    }
  });
  return message;
}

}  // namespace

std::vector<std::size_t> kmeansPlusPlusCentres(ThreadPool& pool, const TrainingRows& training,
                                               std::size_t k, std::uint64_t seed,
                                               SumCarrier& carrier, RowTable* centreValues) {
  const RowTable& rows = training.rows;
  const std::size_t n = training.usedRows;
  const std::size_t fileRows = training.fileRows;
  const std::size_t d = rows.width();
  RandomStream random(seed);
  std::vector<std::size_t> centres;
  RowTable values(d);
  if (k == 0 || fileRows == 0) return centres;
  const std::size_t firstRow = firstRowOfProcess(training, carrier);
  auto addCentre = [&](const RowMessage& message) {
    centres.push_back(message.row());
    values.appendRow(message.values());
  };
  addCentre(rowOfFile(training, firstRow, uniformRow(random, fileRows), carrier));
  // D(j) is kept from round to round, so each round measures only the newest centre. Starting at
  // HUGE_VAL lets the first centre's distance replace it.
  std::vector<double> nearest(n, HUGE_VAL);
  std::vector<double> cumulative(n);
  const double workPerRow = static_cast<double>(d + 2);
  while (centres.size() < k) {
    DataRow centre = values[centres.size() - 1];
    forEachRow(pool, n, workPerRow, [&](std::size_t j) {
      const double distance = squaredDistance(rows[j], centre);
      if (distance < nearest[j]) nearest[j] = distance;
    });
    double running = 0.0;
    carrier.carry(SumRound::modelRound, &running, 1, [&] {
      // Continues from the sum of the earlier processes, so cumulative[j] is the running sum over
      // the whole file, not over this slice. Distances 0, 4 here and 1, 4 in the next process give
      // 0, 4 and 5, 9, with running = 9 everywhere afterwards.
      double sum = running;
      for (std::size_t j = 0; j < n; ++j) {
        sum += nearest[j];
        cumulative[j] = sum;
      }
      running = sum;
    });
    // Drawn before the zero test, so a round without distance uses this draw and then another in
    // uniformRow. Moving it would change every later centre for the same seed.
    const double u = random.uniform();
    if (!(running > 0.0)) {
      addCentre(rowOfFile(training, firstRow, uniformRow(random, fileRows), carrier));
      continue;
    }
    const double target = u * running;
    // The first row of the file whose running sum passes the target.
    RowMessage chosen(d);
    chosen.pass(carrier, [&](RowMessage& m) {
      // Processes take their turn in row order, so a row already put in comes earlier in the file
      // and must stand.
      if (m.found()) return;
      // Strictly greater, so a row with D(j) = 0 is not picked even when u is 0. With running sums
      // 0, 4, 5, 9 and u = 0.5 the target is 4.5 and row 2 is chosen.
      const auto found = std::upper_bound(cumulative.begin(), cumulative.end(), target);
      if (found == cumulative.end()) return;
      const auto j = static_cast<std::size_t>(found - cumulative.begin());
      m.put(firstRow + j, rows[j]);
    });
    // All processes hold the same message here, so they enter the second pass together or not at
    // all.
    if (!chosen.found()) {
      // Rounding left no such row: the last row of the file with D(j) > 0.
      chosen.pass(carrier, [&](RowMessage& m) {
        // There is no found() test this time: a later process overwrites an earlier one, which
        // leaves the last such row of the file. The loop form counts down to 0 without wrapping
        // and does nothing when n is 0.
        for (std::size_t j = n; j-- > 0;) {
          if (nearest[j] > 0.0) {
            m.put(firstRow + j, rows[j]);
            return;
          }
        }
      });
    }
    addCentre(chosen.found() ? chosen : rowOfFile(training, firstRow, 0, carrier));
  }
  if (centreValues) *centreValues = std::move(values);
  return centres;
}

// The nearest centres are worked out afresh, because the selection keeps distances but no labels
// and does not measure the last centre chosen.
MixtureParameters kmeansPlusPlusStart(ThreadPool& pool, const CovariancePolicy& policy,
                                      const TrainingRows& training, std::size_t k,
                                      std::uint64_t seed, double minVariance,
                                      SumCarrier& carrier, double regCovar) {
  const RowTable& rows = training.rows;
  const std::size_t n = training.usedRows;
  RowTable centreValues(rows.width());
  const std::vector<std::size_t> centres =
      kmeansPlusPlusCentres(pool, training, k, seed, carrier, &centreValues);
  RowTable responsibilities(k);
  responsibilities.appendRowsForOverwrite(n);
  forEachRow(pool, n, static_cast<double>(k * (rows.width() + 2)), [&](std::size_t j) {
    std::size_t best = 0;
    double bestDistance = HUGE_VAL;
    for (std::size_t c = 0; c < k; ++c) {
      const double distance = squaredDistance(rows[j], centreValues[c]);
      // Taking c = 0 unconditionally gives every row a valid centre even if no distance compares
      // as smaller. Strict comparison keeps ties at the lower index, so of two equal centres the
      // later one gets no rows.
      if (c == 0 || distance < bestDistance) {
        best = c;
        bestDistance = distance;
      }
    }
    std::span<double> r = responsibilities.mutableRow(j);
    for (std::size_t c = 0; c < k; ++c) r[c] = c == best ? 1.0 : 0.0;
  });
  // The rows of each centre, counted over every process.
  std::vector<double> rowCounts(k, 0.0);
  carrier.carry(SumRound::modelRound, rowCounts.data(), k, [&] {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t c = 0; c < k; ++c) {
        if (responsibilities[j][c] != 0.0) rowCounts[c] += 1.0;
      }
    }
  });
  for (std::size_t c = 0; c < k; ++c) {
    // The counts cover every process, so all of them throw alike, before the M-step runs. The
    // message numbers components from 0 but rows from 1.
    if (!(rowCounts[c] > 0.0)) {
      throw MixfitError("the fit failed at the start: the k-means++ centre of component " +
                            std::to_string(c) + " (row " + std::to_string(centres[c] + 1) +
                            ") has no rows of its own: the training file holds fewer than " +
                            std::to_string(k) + " distinct rows",
                        kExitDataError);
    }
  }
  MixtureParameters start;
  std::vector<double> totals;
  maximisationStep(pool, policy, training, responsibilities, minVariance, start.means, start,
                   totals, carrier, nullptr, regCovar);
  return start;
}

}  // namespace mixfit
