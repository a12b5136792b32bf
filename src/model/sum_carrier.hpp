#pragma once
// Where the running sums of a fit come from and where they go: the one thing that differs between
// a fit over all rows in one process and a fit over the shares of several processes, each holding
// some consecutive rows of the file. The initialisation and the fit loop (em_fit.hpp) are written
// once, over this process's rows; the carrier hands every running sum on in row order.
//
// In one process (SumCarrier itself) nothing is handed on: each sum simply runs over the rows
// here. Over several processes (see mpi/share_fit.hpp) each sum comes from the process holding
// the rows before, is continued with this process's rows, goes on to the next, and the last
// process's totals reach every process, so that every sum still runs from 0 over all rows in
// increasing order and every process holds the same doubles.

#include <cstddef>
#include <functional>
#include <new>

#include "model/em_passes.hpp"
#include "model/sum_order.hpp"
#include "model/tables.hpp"

namespace mixfit {

// The sums that a carrier hands on, one kind at a time.
enum class SumRound {
  overallMean,  // the initialisation: the d coordinate sums of the overall mean
  spread,       // the initialisation: the sum of the squared distances from the overall mean
  meanRound,    // each iteration's first round: mean sums, component totals, grand total
  varianceRound,  // each iteration's second round: variance sums, grand total
  modelRound,     // any round of the fits chosen by the model options (model/policy_fit.hpp)
};

class SumCarrier {
public:
  virtual ~SumCarrier() = default;

  // True when the sums start from 0 on this process (in one process; on the first of several):
  // it may then form its posteriors and continue its mean sums in one overlapped pass.
  virtual bool startsSums() const noexcept { return true; }

  // Copies rows 0 to count - 1 of the file, as far as the file's processes hold them, into
  // `target` (count rows of held.width() values); returns how many it copied. `held` is this
  // process's rows. In one process: the first rows of `held`.
  virtual std::size_t gatherLeadingRows(const RowTable& held, std::size_t count,
                                        double* target) const;

  // Whether the grand total advances beside the mean sums (true) or the variance sums, the same
  // on every process.
  virtual bool grandTotalWithMeanSums(const IterationPasses& passes) const {
    return passes.grandTotalWithMeanSums();
  }

  // After this process has allocated what its fit needs (`allocated` false when it could not):
  // throws std::bad_alloc on every process when any one could not, so that none fails inside the
  // loop while the others wait for its sums.
  virtual void agreeOnAllocation(bool allocated) const {
    if (!allocated) throw std::bad_alloc();
  }

  // Where this process's rows lie among the file's used rows, which fixes the blocks of the
  // blocked order: the file index of its first row, and whether processes after it hold more.
  virtual std::size_t firstRow() const noexcept { return 0; }
  virtual bool rowsFollow() const noexcept { return false; }

  // Makes ready to carry sums of this shape in `order`; called where allocation is agreed on.
  // In the blocked order an iteration's round hands on the partial sums of the block that this
  // process's last rows leave open (RunningSums::open) with the running sums.
  virtual void prepare(const RunningSums& sums, SumOrder order) { (void)sums, (void)order; }

  // The `count` values at `sums` of an initialisation round: receives their running values from
  // the process before, calls continueHere (which continues them with this process's rows, in
  // place), hands them on, and leaves the totals over all rows at `sums`.
  virtual void carry(SumRound round, double* sums, std::size_t count,
                     const std::function<void()>& continueHere) {
    (void)round, (void)sums, (void)count;
    continueHere();
  }

  // The same for the running sums of an iteration's round (meanRound or varianceRound).
  virtual void carry(SumRound round, RunningSums& sums, const std::function<void()>& continueHere) {
    (void)round, (void)sums;
    continueHere();
  }
};

// The carrier of a fit in one process.
SumCarrier& oneProcess();

}  // namespace mixfit
