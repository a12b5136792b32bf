#pragma once
// The two orders in which the sums over training rows may be formed.

#include <cstddef>

namespace mixfit {

enum class SumOrder {
  // Every sum over rows is one chain from 0, its terms added in increasing row order.
  ordered,
  // Every sum over rows is formed in two levels: the rows are cut into consecutive blocks of
  // kSumBlockRows rows by their row index (block b holds rows kSumBlockRows * b to
  // kSumBlockRows * (b + 1) - 1, the last block may be shorter); each block's partial sum starts
  // at 0 and adds the block's terms in increasing row order (within a row, as the ordered sum
  // does); the sum is 0 plus the partials of blocks 0, 1, 2, ... in that order. The blocks are
  // fixed by the row index alone, so the result is the same however the rows are shared out;
  // with at most kSumBlockRows rows it is the ordered sum.
  blocked,
};

inline constexpr std::size_t kSumBlockRows = 1024;

}  // namespace mixfit
