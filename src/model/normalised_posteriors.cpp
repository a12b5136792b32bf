/*
 * Turns a block of log-terms into posteriors by shifting each row by its largest term,
 * exponentiating the whole block in one call and then normalising row by row.
 */
#include "model/normalised_posteriors.hpp"

namespace mixfit {

void posteriorsFromLogTermsOfRows(double* terms, std::size_t count, std::size_t k,
                                  RowTable& posteriors, std::size_t firstRow,
                                  double* rowLogLikelihoods) noexcept {
  if (k == 0) {
    if (rowLogLikelihoods) {
      for (std::size_t r = 0; r < count; ++r) rowLogLikelihoods[firstRow + r] = 0.0;
    }
    return;
  }
  double largest[kLogTermRows], sums[kLogTermRows];
  for (std::size_t r = 0; r < count; ++r) {
    double* row = terms + r * k;
    double top = row[0];
    for (std::size_t c = 1; c < k; ++c) {
      if (row[c] > top) top = row[c];
    }
    largest[r] = top;
    // Terms -1000 and -1001 become 0 and -1, whose exps 1 and 0.368 sum to 1.368: posteriors 0.731
    // and 0.269, log-likelihood -1000 + 0.313.
    for (std::size_t c = 0; c < k; ++c) row[c] = row[c] - top;
  }
  portableExpOfEach(terms, terms, count * k);
  for (std::size_t r = 0; r < count; ++r) {
    const double* row = terms + r * k;
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) sum += row[c];
    sums[r] = sum;
    const double reciprocal = 1.0 / sum;
    std::span<double> out = posteriors.mutableRow(firstRow + r);
    for (std::size_t c = 0; c < k; ++c) out[c] = row[c] * reciprocal;
  }
  if (rowLogLikelihoods == nullptr) return;
  // The logs overwrite the sums, which is possible because the reciprocals have already been used.
  portableLogOfEach(sums, sums, count);
  for (std::size_t r = 0; r < count; ++r) rowLogLikelihoods[firstRow + r] = largest[r] + sums[r];
}

}  // namespace mixfit
