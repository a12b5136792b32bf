// The row loops of every instruction set this processor has give the same doubles, kernel by
// kernel; and MIXFIT_ROW_LOOPS chooses the set that the other tests of this program run on (the
// differential tests run once with the widest set and once more with the baseline set).

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "model/em_row_loops.hpp"

namespace mixfit {
namespace {

// Applies MIXFIT_ROW_LOOPS before any test runs, as the program does.
const bool kChosenFromEnvironment = [] {
  // This initialiser runs during static initialisation, before main starts the tests, so each test
  // already sees the chosen set.
  const char* text = std::getenv("MIXFIT_ROW_LOOPS");
  if (text == nullptr) return false;
  const std::optional<RowLoopSet> set = rowLoopSetNamed(text);
  // An unknown name or a set this processor lacks ends the program at once; going on would run the
  // tests on a set other than the one asked for.
  if (!set || !rowLoopSetAvailable(*set)) std::abort();
  chooseRowLoops(*set);
  return true;
}();

TEST(RowLoops, TheEnvironmentChoosesTheSet) {
  const char* text = std::getenv("MIXFIT_ROW_LOOPS");
  if (text == nullptr) {
    const RowLoopSet widest =
        rowLoopSetAvailable(RowLoopSet::avx2) ? RowLoopSet::avx2 : RowLoopSet::baseline;
    EXPECT_EQ(chosenRowLoopSet(), widest);
  } else {
    EXPECT_TRUE(kChosenFromEnvironment);
    // Comparing with an optional also fails when it is empty, so an unrecognised name cannot pass
    // here.
    EXPECT_EQ(chosenRowLoopSet(), rowLoopSetNamed(text));
  }
}

TEST(RowLoops, NamesAreExact) {
  EXPECT_EQ(rowLoopSetNamed("baseline"), RowLoopSet::baseline);
  EXPECT_EQ(rowLoopSetNamed("avx2"), RowLoopSet::avx2);
  // Near misses in case, length and trailing space must give no value, which shows that names are
  // matched whole.
  for (const char* name : {"", "AVX2", "avx", "avx2 ", "sse2", "native"}) {
    EXPECT_FALSE(rowLoopSetNamed(name).has_value()) << name;
  }
  EXPECT_TRUE(rowLoopSetAvailable(RowLoopSet::baseline));
}

// Everything every kernel of `loops` writes, for one shape, in one list.
std::vector<double> kernelOutputs(const RowLoopTable& loops, std::size_t rows, std::size_t d,
                                  std::size_t k) {
  const std::size_t stride = componentStride(k);
  // The seed depends on the shape alone, so the calls for two instruction sets get identical
  // inputs. For 5 rows, d = 2 and k = 3 it is 5000015 + 202 + 3 = 5000220.
  std::mt19937_64 random(rows * 1000003 + d * 101 + k);
  std::uniform_real_distribution<double> uniform(-3.0, 3.0);
  std::vector<double> x(rows * d), centre(d * stride, 0.0), variances(k), weights(k);
  for (double& value : x) value = uniform(random);
  // Centres are laid out by coordinate, `stride` doubles apart; entries from k up to the stride
  // stay zero.
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t c = 0; c < k; ++c) centre[i * stride + c] = uniform(random);
  }
  for (std::size_t c = 0; c < k; ++c) {
    variances[c] = 0.5 + uniform(random) * uniform(random);
    weights[c] = 1.0 / static_cast<double>(k);
  }
  std::vector<double> out;
  auto keep = [&out](const std::vector<double>& values) {
    out.insert(out.end(), values.begin(), values.end());
  };

  std::vector<double> table(rows * k, 0.0);
  loops.distancesOfRows(x.data(), table.data(), 0, rows, d, k, centre.data());
  // The distances are copied out now because the posterior step below is handed this same table.
  keep(table);
  // Posteriors in blocks of at most 128 rows, as the passes make them.
  for (std::size_t first = 0; first < rows; first += 128) {
    // The last block takes what is left: 300 rows give blocks of 128, 128 and 44.
    const std::size_t count = std::min<std::size_t>(128, rows - first);
    std::vector<double> twice(count * k), normalisers(count * k), blockWeights(count * k),
        weighted(count * k);
    // Per-component values are repeated for each row of the block. With k = 3, t = 4 is row 1,
    // component 1.
    for (std::size_t t = 0; t < count * k; ++t) {
      twice[t] = 2.0 * variances[t % k];
      normalisers[t] = variances[t % k] * 2.506628;
      blockWeights[t] = weights[t % k];
    }
    loops.posteriorsOfBlock(table.data() + first * k, count, k, twice.data(), normalisers.data(),
                            blockWeights.data(), variances.data(), weights.data(),
                            weighted.data());
  }
  keep(table);

  std::vector<double> sums(d * stride, 0.0), totals(stride, 0.0);
  double grand = 0.0;
  loops.accumulate(table.data(), x.data(), 0, rows, d, k, sums.data(), totals.data(), grand);
  keep(sums);
  keep(totals);
  out.push_back(grand);

  // This is `x` transposed, so that one coordinate's values lie together. With 5 rows and d = 3,
  // row 4 of coordinate 1 moves from x[13] to columns[9].
  std::vector<double> columns(d * rows);
  for (std::size_t j = 0; j < rows; ++j) {
    for (std::size_t i = 0; i < d; ++i) columns[i * rows + j] = x[j * d + i];
  }
  for (std::size_t g = 0; g < componentGroups(k); ++g) {
    for (std::size_t coordinate = 0; coordinate < d; coordinate += kMaxChunkCoordinates) {
      const std::size_t count = std::min(kMaxChunkCoordinates, d - coordinate);
      // Each buffer holds count + 1 groups of four lanes, which is why the reading loop below runs
      // to u = count inclusive.
      std::vector<double> chunk(4 * count + 4, 0.0), chunkOfColumns(4 * count + 4, 0.0);
      loops.meanSumsOfChunk(table.data(), x.data(), 0, rows, d, k, g, coordinate, count,
                            chunk.data());
      loops.meanSumsOfColumns(table.data(), columns.data(), rows, 0, rows, k, g, coordinate,
                              count, chunkOfColumns.data());
      // Lanes beyond k are scratch.
      for (std::size_t u = 0; u <= count; ++u) {
        // With k = 5 and g = 1 only lane 0 is kept, since 4 * 1 + 1 already reaches k.
        for (std::size_t lane = 0; lane < 4 && 4 * g + lane < k; ++lane) {
          out.push_back(chunk[4 * u + lane]);
          // The row and column results go out side by side, but each is compared only with its
          // counterpart from the other set, never with each other.
          out.push_back(chunkOfColumns[4 * u + lane]);
        }
      }
    }
  }

  std::vector<double> spread(stride, 0.0);
  double total = 0.0;
  loops.varianceSums(x.data(), table.data(), 0, rows, d, k, centre.data(), 0,
                     componentGroups(k), spread.data(), &total);
  keep(spread);
  out.push_back(total);

  std::vector<double> spreadToo(stride, 0.0);
  double totalToo = 0.0;
  loops.spreadAndDistances(x.data(), table.data(), rows, d, k, centre.data(), spreadToo.data(),
                           true, &totalToo);
  keep(spreadToo);
  out.push_back(totalToo);
  keep(table);
  return out;
}

TEST(RowLoops, EveryInstructionSetGivesTheSameDoubles) {
  if (!rowLoopSetAvailable(RowLoopSet::avx2)) GTEST_SKIP() << "this processor lacks AVX2";
  // The values of k fall on and around multiples of four, so both full and partly filled groups
  // occur; 130 and 300 rows need more than one posterior block.
  for (std::size_t k : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 23}) {
    for (std::size_t d : {1, 2, 3, 7, 8, 9, 17, 40}) {
      for (std::size_t rows : {1, 5, 130, 300}) {
        // The tables are taken directly from each namespace, so this comparison does not depend on
        // MIXFIT_ROW_LOOPS.
        const std::vector<double> baseline = kernelOutputs(baseline::rowLoopsFor(k), rows, d, k);
        const std::vector<double> avx2 = kernelOutputs(avx2::rowLoopsFor(k), rows, d, k);
        ASSERT_EQ(baseline.size(), avx2.size());
        for (std::size_t t = 0; t < baseline.size(); ++t) {
          // Comparing bits is stricter than ==, which treats 0.0 and -0.0 as equal, and it also
          // lets a NaN match a NaN with the same bits.
          ASSERT_EQ(std::bit_cast<std::uint64_t>(baseline[t]), std::bit_cast<std::uint64_t>(avx2[t]))
              << "k " << k << ", d " << d << ", rows " << rows << ", output " << t;
        }
      }
    }
  }
}

}  // namespace
}  // namespace mixfit
