#pragma once
// The log-sum-exp step that the normalised models share: from one row's log-terms
// a_c = log w_c + log density_c, the posteriors and the row's log-likelihood. Its exp and log
// are the program's own (portable_exp_log.hpp), so its doubles are the same on every processor.

#include <cstddef>
#include <span>

#include "model/portable_exp_log.hpp"
#include "model/tables.hpp"

namespace mixfit {

// M = the largest a_c (the first, on ties); e_c = exp(a_c - M); s = the sum of e_c in increasing
// c; posterior_c = e_c * (1 / s); returns M + log(s) (`withLikelihood`; else 0, log not formed). No row underflows: e_c of the largest term
// is 1. `terms` holds the a_c on entry and is overwritten. Below kExpIsZero, portableExp is
// exactly 0 (the result rounds below half the smallest subnormal), so e_c is set to 0 there
// without the call: the same doubles.
inline constexpr double kExpIsZero = -746.0;

inline double posteriorsFromLogTerms(std::span<double> terms, std::span<double> posteriors,
                                     bool withLikelihood = true) noexcept {
  const std::size_t k = terms.size();
  if (k == 0) return 0.0;
  double largest = terms[0];
  for (std::size_t c = 1; c < k; ++c) {
    if (terms[c] > largest) largest = terms[c];
  }
  double sum = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    const double exponent = terms[c] - largest;
    terms[c] = exponent < kExpIsZero ? 0.0 : portableExp(exponent);
    sum += terms[c];
  }
  const double reciprocal = 1.0 / sum;
  for (std::size_t c = 0; c < k; ++c) posteriors[c] = terms[c] * reciprocal;
  return withLikelihood ? largest + portableLog(sum) : 0.0;
}

// The most rows posteriorsFromLogTermsOfRows takes in one call.
inline constexpr std::size_t kLogTermRows = 64;

// posteriorsFromLogTerms of `count` (at most kLogTermRows) rows at once: row r's k terms at
// terms[r * k] (overwritten), its posteriors into row firstRow + r of `posteriors`, its
// log-likelihood into rowLogLikelihoods[firstRow + r] when that is given. The same doubles as
// row by row: the exps and logs, each lane the scalar function, go through the chosen row-loop
// set's vector forms over the whole block (an exponent below kExpIsZero gives 0 there too).
void posteriorsFromLogTermsOfRows(double* terms, std::size_t count, std::size_t k,
                                  RowTable& posteriors, std::size_t firstRow,
                                  double* rowLogLikelihoods) noexcept;

// The E-step of rows [begin, end) for a normalised model whose row step is `logTerms(j, terms)`
// (row j's k log-terms into terms): the rows in blocks of kLogTermRows, each block's
// log-sum-exp steps at once (posteriorsFromLogTermsOfRows).
template <typename LogTerms>
void posteriorsOfRowsInBlocks(std::size_t begin, std::size_t end, std::size_t k,
                              LogTerms&& logTerms, std::span<double> block,
                              RowTable& posteriors, double* rowLogLikelihoods) {
  for (std::size_t first = begin; first < end; first += kLogTermRows) {
    const std::size_t count = end - first < kLogTermRows ? end - first : kLogTermRows;
    for (std::size_t r = 0; r < count; ++r) logTerms(first + r, block.data() + r * k);
    posteriorsFromLogTermsOfRows(block.data(), count, k, posteriors, first, rowLogLikelihoods);
  }
}

// 2 pi as the double nearest to it.
inline constexpr double kTwoPi = 6.283185307179586;

}  // namespace mixfit
