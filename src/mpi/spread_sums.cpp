/*
 * Continues the variance sums of the k components over a range of rows, and on request replaces
 * each row's posteriors with its squared distances to the same centres. Small k goes to a version
 * compiled for that number, any other k to a general loop. Both add the terms in the same order,
 * row by row and coordinate by coordinate.
 */
#include "mpi/spread_sums.hpp"

namespace mixfit::mpi {
namespace {

// K fixed at compile time keeps the k sums in registers; each still adds its terms in order.
template <std::size_t K>
void continueFixed(const double* __restrict x, double* __restrict table, std::size_t rowCount,
                   std::size_t d, const double* __restrict centre, std::size_t stride,
                   double* __restrict spreadOut, bool storeDistances) noexcept {
  double spread[K];
  // Starting from the caller's values rather than 0 is what continues the sums of earlier rows.
  for (std::size_t c = 0; c < K; ++c) spread[c] = spreadOut[c];
  for (std::size_t j = 0; j < rowCount; ++j) {
    double* __restrict r = table + j * K;
    const double* __restrict values = x + j * d;
    double posterior[K], distance[K];
    for (std::size_t c = 0; c < K; ++c) {
      // The posteriors are copied out, so the inner loops need not read the table that is later
      // overwritten.
      posterior[c] = r[c];
      distance[c] = 0.0;
    }
    for (std::size_t i = 0; i < d; ++i) {
      const double value = values[i];
      // centre holds the k values of one coordinate side by side, and stride steps to the next
      // coordinate.
      const double* __restrict mean = centre + i * stride;
      for (std::size_t c = 0; c < K; ++c) {
        const double difference = value - mean[c];
        // The grouping is part of the result, since regrouped floating-point products can round
        // differently. A value of 3, a mean of 1 and a posterior of 0.5 add (2 * 0.5) * 2 = 2 here
        // and 4 to the distance.
        spread[c] += (difference * posterior[c]) * difference;
        distance[c] += difference * difference;
      }
    }
    if (storeDistances) {
      for (std::size_t c = 0; c < K; ++c) r[c] = distance[c];
    }
  }
  for (std::size_t c = 0; c < K; ++c) spreadOut[c] = spread[c];
}

void continueGeneral(const double* __restrict x, double* __restrict table, std::size_t rowCount,
                     std::size_t d, std::size_t k, const double* __restrict centre,
                     std::size_t stride, double* __restrict spread,
                     double* __restrict distance, bool storeDistances) noexcept {
  for (std::size_t j = 0; j < rowCount; ++j) {
    double* __restrict r = table + j * k;
    const double* __restrict values = x + j * d;
    // Distances start anew for each row, while spread runs on over all rows.
    for (std::size_t c = 0; c < k; ++c) distance[c] = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double value = values[i];
      const double* __restrict mean = centre + i * stride;
      for (std::size_t c = 0; c < k; ++c) {
        const double difference = value - mean[c];
        spread[c] += (difference * r[c]) * difference;
        distance[c] += difference * difference;
      }
    }
    // r still supplies the posteriors in the loops above, so it may be overwritten only once all
    // coordinates of the row are done.
    if (storeDistances) {
      for (std::size_t c = 0; c < k; ++c) r[c] = distance[c];
    }
  }
}

}  // namespace

void continueSpreadSums(const double* x, double* table, std::size_t rowCount, std::size_t d,
                        std::size_t k, const double* centre, std::size_t stride, double* spread,
                        double* distanceScratch, bool storeDistances) noexcept {
  switch (k) {
// Each case turns the run-time k into a template argument. These cases leave distanceScratch
// untouched; only the default needs it, with room for k values.
#define MIXFIT_SPREAD_CASE(K) \
  case K:                     \
    return continueFixed<K>(x, table, rowCount, d, centre, stride, spread, storeDistances);
    MIXFIT_SPREAD_CASE(1)
    MIXFIT_SPREAD_CASE(2)
    MIXFIT_SPREAD_CASE(3)
    MIXFIT_SPREAD_CASE(4)
    MIXFIT_SPREAD_CASE(5)
    MIXFIT_SPREAD_CASE(6)
    MIXFIT_SPREAD_CASE(7)
    MIXFIT_SPREAD_CASE(8)
#undef MIXFIT_SPREAD_CASE
    default:
      continueGeneral(x, table, rowCount, d, k, centre, stride, spread, distanceScratch,
                      storeDistances);
  }
}

}  // namespace mixfit::mpi
