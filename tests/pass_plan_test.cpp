// The plan of the passes: every sum carried by exactly one sweeper, the smallest case one loop,
// and the choices that the passes' speed rests on.

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

#include "model/em_row_loops.hpp"
#include "model/pass_plan.hpp"

namespace mixfit {
namespace {

// Each group's d coordinates and its totals (sum d) lie in exactly one chunk of one sweeper,
// with at most kMaxChunkCoordinates coordinates per chunk.
void expectEverySumOnce(const MeanSweepers& sweepers, std::size_t d, std::size_t k) {
  std::map<std::pair<std::size_t, std::size_t>, int> seen;
  for (const auto& chunks : sweepers.chunks) {
    for (const SumChunk& chunk : chunks) {
      std::size_t coordinates = 0;
      for (std::size_t s = chunk.first; s < chunk.first + chunk.count; ++s) {
        ++seen[{chunk.group, s}];
        if (s < d) ++coordinates;
      }
      EXPECT_LE(coordinates, kMaxChunkCoordinates);
    }
  }
  for (std::size_t g = 0; g < componentGroups(k); ++g) {
    for (std::size_t s = 0; s <= d; ++s) EXPECT_EQ((seen[{g, s}]), 1) << "group " << g << " sum " << s;
  }
  EXPECT_EQ(seen.size(), componentGroups(k) * (d + 1));
}

struct Case {
  std::size_t workers, rows, d, k;
  SumOrder order;
  bool columns, totalWithMeans;
};

TEST(PassPlan, DealsEverySumOnceAndMakesItsChoices) {
  const SumOrder o = SumOrder::ordered, b = SumOrder::blocked;
  for (const Case& c : std::vector<Case>{
           {1, 1000000, 4, 3, o, false, true},   {1, 100000, 64, 10, o, false, true},
           {2, 1000000, 4, 3, o, false, false},  {2, 100000, 64, 10, o, true, false},
           {4, 1000000, 4, 3, o, false, true},   {5, 1000000, 4, 3, o, true, false},
           {15, 1000000, 4, 3, o, true, false},  {15, 100000, 4, 3, o, false, true},
           {15, 200000, 16, 8, o, true, false},  {15, 100000, 64, 10, o, true, false},
           {8, 10000, 16, 17, o, false, false},  {15, 1000000, 4, 3, b, false, true},
           {1, 1000000, 4, 3, b, false, true},   {7, 3000000, 64, 10, o, false, false}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.rows) + " x " +
                 std::to_string(c.d) + ", k " + std::to_string(c.k));
    const PassPlan plan(c.workers, c.rows, c.d, c.k, c.order);
    EXPECT_EQ(plan.takesColumns, c.columns);
    EXPECT_EQ(plan.grandTotalWithMeanSums, c.totalWithMeans);
    EXPECT_EQ(plan.sweepRows % 128, 0u);
    EXPECT_EQ(plan.distancesWithPosteriors, c.order == SumOrder::blocked && c.workers > 1);
    expectEverySumOnce(plan.meansOnRows, c.d, c.k);
    if (plan.takesColumns) {
      expectEverySumOnce(plan.meansOnColumns, c.d, c.k);
    }
    for (const MeanSweepers* sweepers : {&plan.meansOnRows, &plan.meansOnColumns}) {
      EXPECT_LE(sweepers->sweeperCount(), c.workers);
      EXPECT_EQ(sweepers->oneLoop, c.workers == 1 && !sweepers->chunks.empty());
    }
    for (bool store : {false, true}) {
      const VarianceSweepers variance = plan.varianceSweepers(store);
      EXPECT_GE(variance.groupSweepers, 1u);
      EXPECT_LE(variance.groupSweepers, (componentGroups(c.k) + 1) / 2);
      EXPECT_LE(variance.sweeperCount(), c.workers);
      EXPECT_EQ(variance.withTotal, !plan.grandTotalWithMeanSums);
      EXPECT_EQ(variance.oneLoop, c.workers == 1);
      // Beside the sweepers a worker is left for the distances, when there are several.
      if (store && c.workers > 1) {
        EXPECT_LT(variance.sweeperCount(), c.workers);
      }
    }
  }
}

// One worker is the smallest case of the same plan: one sweeper for every sum, in one loop.
TEST(PassPlan, OneWorkerIsOneSweeperInOneLoop) {
  for (std::size_t d : {1u, 4u, 16u, 64u}) {
    for (std::size_t k : {1u, 3u, 8u, 10u, 17u}) {
      const PassPlan plan(1, 50000, d, k, SumOrder::ordered);
      EXPECT_EQ(plan.meansOnRows.chunks.size(), 1u);
      EXPECT_FALSE(plan.meansOnRows.separateTotal);
      EXPECT_TRUE(plan.meansOnRows.oneLoop);
      EXPECT_EQ(plan.varianceSweepers(true).sweeperCount(), 1u);
      EXPECT_TRUE(plan.varianceSweepers(true).oneLoop);
    }
  }
}

TEST(PassPlan, WorkersFollowTheWork) {
  ThreadPool pool(8);
  EXPECT_EQ(PassPlan::workersFor(pool, 0, 4, 3), 1u);
  EXPECT_EQ(PassPlan::workersFor(pool, 1000, 4, 0), 1u);
  EXPECT_EQ(PassPlan::workersFor(pool, 100, 2, 2), 1u);
  EXPECT_EQ(PassPlan::workersFor(pool, 1000000, 4, 3), 8u);
  ThreadPool eager(8, 0.0);
  EXPECT_EQ(PassPlan::workersFor(eager, 10, 1, 1), 8u);
}

TEST(SumPartition, StretchesTakeTheTrailingSumWithTheLast) {
  const auto plan = partitionStretches(2, 20, 8, 2);
  ASSERT_EQ(plan.size(), 2u);
  std::size_t last = 0;
  for (const auto& chunks : plan) {
    for (const SumChunk& chunk : chunks) last = std::max(last, chunk.first + chunk.count);
  }
  EXPECT_EQ(last, 21u);
}

}  // namespace
}  // namespace mixfit
