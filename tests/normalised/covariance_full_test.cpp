// The full and tied models: their kernels against plain references (the same doubles, not
// near ones), the fit's bits at every thread count and with both row-loop sets, the start, the
// regularisation and the failure of a covariance without a Cholesky factor.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/covariance_full.hpp"
#include "model/covariance_matrix.hpp"
#include "model/covariance_policy.hpp"
#include "model/mixture_math.hpp"
#include "model/em_row_loops.hpp"
#include "model/fit_search.hpp"
#include "model/mixfit_error.hpp"
#include "model/normalised_posteriors.hpp"
#include "model/policy_fit.hpp"
#include "model/policy_row_loops.hpp"
#include "model/portable_exp_log.hpp"
#include "model/start_first_rows.hpp"
#include "model/start_kmeanspp.hpp"

namespace {

using namespace mixfit;

// Equality here is of bytes, not of ==: 0.0 and -0.0 differ, and a NaN equals a NaN with the same
// bits. A difference in the last bit, from another order of operations for instance, fails the
// comparison.
bool sameDoubles(const std::vector<double>& a, const std::vector<double>& b) {
  // The size is compared first because memcmp reads a.size() doubles from both vectors. Empty
  // vectors skip memcmp, since their data() may be null.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// k tilted clusters of `perCluster` rows in d coordinates, interleaved.
RowTable tiltedRows(std::size_t k, std::size_t d, std::size_t perCluster, unsigned seed) {
  // The expected values are computed from the rows themselves, so the tests need no particular
  // draws. That matters because std::normal_distribution may give other values for the same seed
  // in another standard library.
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::vector<double>> centres(k, std::vector<double>(d)), mixing(k, std::vector<double>(d * d));
  for (std::size_t c = 0; c < k; ++c) {
    for (double& v : centres[c]) v = 4.0 * normal(random);
    for (double& v : mixing[c]) v = 0.8 * normal(random);
  }
  RowTable rows(d);
  std::vector<double> z(d), row(d);
  // Row j belongs to cluster j % k, so the first k rows come from k different clusters.
  for (std::size_t j = 0; j < k * perCluster; ++j) {
    const std::size_t c = j % k;
    for (double& v : z) v = normal(random);
    for (std::size_t i = 0; i < d; ++i) {
      // The row is centre + M z with M the cluster's mixing matrix, so the cluster's covariance is
      // M M^T, which in general has entries off the diagonal. Axis-aligned clusters would exercise
      // much less of the full and tied models.
      row[i] = centres[c][i];
      for (std::size_t l = 0; l < d; ++l) row[i] += mixing[c][i * d + l] * z[l];
    }
    rows.appendRow(DataRow(row.data(), d));
  }
  return rows;
}

// Both counts are the table's whole row count, so a fit over the result uses every row.
TrainingRows allRows(const RowTable& rows) {
  return TrainingRows{rows, rows.rowCount(), rows.rowCount(), 0.0};
}

// ---- Plain references, written from the documented order --------------------------------

std::vector<double> referenceCholesky(const std::vector<double>& a, std::size_t d) {
  // The entries above the diagonal stay 0.0, and sameDoubles compares them too. There is no check
  // of the pivot, so the input has to be positive definite. Example: {4, 2, 2, 5} gives l00 = 2,
  // l10 = 2 / 2 = 1 and l11 = sqrt(5 - 1) = 2.
  std::vector<double> l(d * d, 0.0);
  for (std::size_t j = 0; j < d; ++j) {
    double s = a[j * d + j];
    // The products are taken off one by one with m ascending. Summing them first and subtracting
    // once would round differently and no longer match to the bit.
    for (std::size_t m = 0; m < j; ++m) s = s - l[j * d + m] * l[j * d + m];
    l[j * d + j] = std::sqrt(s);
    for (std::size_t i = j + 1; i < d; ++i) {
      double t = a[i * d + j];
      for (std::size_t m = 0; m < j; ++m) t = t - l[i * d + m] * l[j * d + m];
      // This is a true division; multiplying by a stored reciprocal of the pivot would round twice
      // and could change the last bit.
      l[i * d + j] = t / l[j * d + j];
    }
  }
  return l;
}

// Column j of the inverse is solved by forward substitution against the j-th unit vector. Example:
// l = {2, 0, 1, 2} gives u00 = u11 = 0.5, then s = 1 * 0.5 and u10 = -0.5 / 2 = -0.25.
std::vector<double> referenceInverse(const std::vector<double>& l, std::size_t d) {
  std::vector<double> u(d * d, 0.0);
  for (std::size_t j = 0; j < d; ++j) {
    u[j * d + j] = 1.0 / l[j * d + j];
    for (std::size_t i = j + 1; i < d; ++i) {
      double s = 0.0;
      // The sum starts at m = j because the inverse is zero above its diagonal. It reads u[m][j]
      // for m < i, so i has to ascend.
      for (std::size_t m = j; m < i; ++m) s += l[i * d + m] * u[m * d + j];
      u[i * d + j] = -s / l[i * d + i];
    }
  }
  return u;
}

// a_c = K_c - 0.5 q, q from y_i = sum_{j <= i} u_ij (x_j - m_j), one row, one component.
double referenceLogTerm(const double* x, const double* mean, const std::vector<double>& u,
                        double constant, std::size_t d) {
  // Example: with u = {0.5, 0, -0.25, 0.5} and x - mean = (2, 1), y is 1 and then -0.5 + 0.5 = 0,
  // so q = 1 and the result is constant - 0.5.
  double q = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    double y = 0.0;
    for (std::size_t j = 0; j <= i; ++j) y += u[i * d + j] * (x[j] - mean[j]);
    q += y * y;
  }
  return constant - 0.5 * q;
}

// A random covariance: B B^T + d I.
std::vector<double> randomCovariance(std::mt19937_64& random, std::size_t d) {
  // B B^T has no negative eigenvalue, and adding d to the diagonal lifts each of them by d, so a
  // Cholesky factor exists for every draw. Entries (i, l) and (l, i) add the same products in the
  // same order, which makes the matrix exactly symmetric.
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> b(d * d), a(d * d, 0.0);
  for (double& v : b) v = normal(random);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t l = 0; l < d; ++l) {
      for (std::size_t m = 0; m < d; ++m) a[i * d + l] += b[i * d + m] * b[l * d + m];
    }
    a[i * d + i] += static_cast<double>(d);
  }
  return a;
}

// The AVX2 loops join only where they are reported available, since running them on a processor
// without those instructions would crash. Elsewhere the tests that use this list check the
// baseline loops alone.
std::vector<const PolicyRowLoops*> rowLoopSets() {
  std::vector<const PolicyRowLoops*> sets{&baseline::policyRowLoops()};
  if (rowLoopSetAvailable(RowLoopSet::avx2)) sets.push_back(&avx2::policyRowLoops());
  return sets;
}

TEST(FullCovariance, CholeskyAndInverseAreTheReferences) {
  std::mt19937_64 random(7);
  for (std::size_t d : {1u, 2u, 3u, 7u, 16u}) {
    SCOPED_TRACE(d);
    const std::vector<double> a = randomCovariance(random, d);
    std::vector<double> l(d * d), u(d * d);
    // choleskyLower returns d when it succeeds and otherwise the index of the step that failed.
    // The assertion stops the test there, as a partial factor would make the comparisons below
    // meaningless.
    ASSERT_EQ(choleskyLower(a.data(), d, l.data()), d);
    EXPECT_TRUE(sameDoubles(l, referenceCholesky(a, d)));
    invertLower(l.data(), d, u.data());
    EXPECT_TRUE(sameDoubles(u, referenceInverse(l, d)));
  }
  // Not positive definite: the failing step and its value.
  const std::vector<double> singular = {1.0, 2.0, 2.0, 4.0};
  std::vector<double> l(4);
  // Starting from 1.0 shows that the call wrote the failing value, because the expected one is
  // 0.0.
  double failed = 1.0;
  EXPECT_EQ(choleskyLower(singular.data(), 2, l.data(), &failed), 1u);
  EXPECT_EQ(failed, 0.0);
  // A NaN pivot has to count as a failure at step 0. A test such as s <= 0 is false for NaN and
  // would let it through, so the pivot check must be one that NaN does not pass.
  const std::vector<double> notFinite = {NAN, 0.0, 0.0, 1.0};
  EXPECT_EQ(choleskyLower(notFinite.data(), 2, l.data()), 0u);
}

TEST(FullCovariance, LogTermsAreTheReferenceInEveryRowLoopSet) {
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal(0.0, 3.0);
  // Row counts around the blocks of eight, dimensions odd and even.
  for (std::size_t d : {1u, 2u, 5u, 16u}) {
    // 1 and 7 stay below a block, 8 fills one exactly, 9 leaves a single row over, and 21 is two
    // blocks and five rows.
    for (std::size_t count : {1u, 7u, 8u, 9u, 21u}) {
      SCOPED_TRACE(::testing::Message() << "d " << d << ", rows " << count);
      const std::size_t k = 3;
      std::vector<double> x(count * d), means(k * d), factors, constants(k);
      for (double& v : x) v = normal(random);
      for (double& v : means) v = normal(random);
      // The factors lie one after another, d * d doubles for each component, and hold the inverses
      // of the Cholesky factors, not the covariances. The constants can be any numbers here
      // because the kernel only adds them.
      for (std::size_t c = 0; c < k; ++c) {
        const std::vector<double> u =
            referenceInverse(referenceCholesky(randomCovariance(random, d), d), d);
        factors.insert(factors.end(), u.begin(), u.end());
        constants[c] = normal(random);
      }
      std::vector<double> expected(count * k);
      for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t c = 0; c < k; ++c) {
          const std::vector<double> u(factors.begin() + static_cast<std::ptrdiff_t>(c * d * d),
                                      factors.begin() + static_cast<std::ptrdiff_t>((c + 1) * d * d));
          expected[r * k + c] =
              referenceLogTerm(x.data() + r * d, means.data() + c * d, u, constants[c], d);
        }
      }
      for (const PolicyRowLoops* loops : rowLoopSets()) {
        // The buffer starts at -1.0 rather than zero so that an entry the kernel leaves out shows
        // up as a mismatch.
        std::vector<double> terms(count * k, -1.0);
        loops->fullLogTerms(x.data(), count, d, k, means.data(), factors.data(),
                            constants.data(), terms.data());
        EXPECT_TRUE(sameDoubles(terms, expected));
      }
    }
  }
}

TEST(FullCovariance, SquaredDistancesOfRowsAreSquaredDistanceInEveryRowLoopSet) {
  // The distances the k-means start and the spherical model take, rows in lanes: around the
  // blocks of eight rows and the groups of four centres.
  std::mt19937_64 random(12);
  std::normal_distribution<double> normal(0.0, 1e3);
  // The table of means is built anew for each combination. With 7 centres there is a group of four
  // and three left over; with 13 rows, a block of eight and five left over.
  for (std::size_t d : {1u, 3u, 64u}) {
    for (std::size_t k : {1u, 2u, 3u, 4u, 7u}) {
      for (std::size_t count : {1u, 8u, 13u}) {
        SCOPED_TRACE(::testing::Message() << "d " << d << ", k " << k << ", rows " << count);
        RowTable rows(d), means(d);
        std::vector<double> row(d);
        for (std::size_t r = 0; r < count; ++r) {
          for (double& v : row) v = normal(random);
          rows.appendRow(row);
        }
        for (std::size_t c = 0; c < k; ++c) {
          for (double& v : row) v = normal(random);
          means.appendRow(row);
        }
        std::vector<double> expected(count * k);
        for (std::size_t r = 0; r < count; ++r) {
          // The reference is the library's own squaredDistance for one pair, so this test ties the
          // two together: a change in the summation order of either one has to be made in both.
          for (std::size_t c = 0; c < k; ++c) expected[r * k + c] = squaredDistance(rows[r], means[c]);
        }
        for (const PolicyRowLoops* loops : rowLoopSets()) {
          // No squared distance is negative, so an entry that was never written cannot pass by
          // accident.
          std::vector<double> q(count * k, -1.0);
          loops->squaredDistancesOfRows(rows.data(), count, d, means, q.data());
          EXPECT_TRUE(sameDoubles(q, expected));
        }
      }
    }
  }
}

TEST(FullCovariance, ScatterSumsAreTheReferenceInEveryRowLoopSet) {
  // Lines of whole fours and a tail, short lines (by slots) and long ones (by pairs).
  for (std::size_t d : {7u, 16u, 37u}) {
  SCOPED_TRACE(d);
  const std::size_t k = 3;
  const RowTable rows = tiltedRows(k, d, 30, 3);
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  RowTable responsibilities(k), means(d);
  for (std::size_t j = 0; j < rows.rowCount(); ++j) {
    std::vector<double> r(k);
    // Every fifth row has responsibility 0.0 in all components. Whether a kernel skips such a row
    // or adds its zero products, the sums must come out the same.
    for (double& v : r) v = j % 5 == 0 ? 0.0 : unit(random);  // zeros skipped: still the same
    responsibilities.appendRow(DataRow(r.data(), k));
  }
  for (std::size_t c = 0; c < k; ++c) means.appendRow(rows[c]);
  // Sums run on from values already held (a process's predecessor): start from 0.5.
  std::vector<double> expected(k * d * d, 0.5);
  for (std::size_t j = 0; j < rows.rowCount(); ++j) {
    // Component 0 is left out because each chain range below starts at triangle or later, which is
    // past its chains.
    for (std::size_t c = 1; c < k; ++c) {
      for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t l = 0; l <= i; ++l) {
          // The grouping is part of the result: the difference in i is multiplied by the
          // responsibility first, and then by the difference in l. Another grouping rounds
          // differently.
          expected[c * d * d + i * d + l] +=
              ((rows[j][i] - means[c][i]) * responsibilities[j][c]) * (rows[j][l] - means[c][l]);
        }
      }
    }
  }
  // Chain ranges: components 1 and 2 whole, and splits that cut lines anywhere.
  const std::size_t triangle = d * (d + 1) / 2;
  struct ChainRange {
    std::size_t first, last;
  };
  for (const ChainRange range : {ChainRange{triangle, k * triangle}, ChainRange{triangle + 5, 2 * triangle + 3},
                                 ChainRange{2 * triangle + 1, 2 * triangle + 2}, ChainRange{triangle + 27, 3 * triangle}}) {
    for (const PolicyRowLoops* loops : rowLoopSets()) {
      std::vector<double> sums(k * d * d, 0.5);
      loops->fullScatterSums(rows, rows.rowCount(), responsibilities, means, range.first, range.last,
                             sums);
      // The chains' entries (the lines' other entries may hold sums of their own).
      for (std::size_t chain = range.first; chain < range.last; ++chain) {
        const std::size_t c = chain / triangle;
        // The loop below turns the position within the triangle back into line and column by
        // taking off line lengths. Position 4 goes from l = 4, i = 0 to l = 3, i = 1 and then l =
        // 1, i = 2, where it stops because l <= i.
        std::size_t l = chain % triangle, i = 0;
        while (l > i) l -= ++i;
        const std::size_t at = c * d * d + i * d + l;
        EXPECT_EQ(sums[at], expected[at]) << c << " " << i << " " << l;
      }
    }
  }
}
}

TEST(FullCovariance, RowPosteriorsAreTheLogSumExpOfTheReferenceTerms) {
  const std::size_t k = 2, d = 3;
  const RowTable rows = tiltedRows(k, d, 5, 9);
  MixtureParameters parameters{RowTable(d), {}, {0.25, 0.75}};
  std::mt19937_64 random(2);
  for (std::size_t c = 0; c < k; ++c) {
    // Each mean is one of the rows, and each covariance is appended as a whole d * d block, so
    // component c's matrix starts at c * d * d.
    parameters.means.appendRow(rows[c]);
    const std::vector<double> a = randomCovariance(random, d);
    parameters.variances.insert(parameters.variances.end(), a.begin(), a.end());
  }
  const CovariancePolicy& policy = covariancePolicy(CovarianceKind::full);
  PassConstants constants;
  // prepare has to run before any posterior is asked for: it derives from the weights and
  // covariances the constants that the calls below read.
  policy.prepare(parameters, constants);
  for (std::size_t c = 0; c < k; ++c) {
    const std::vector<double> a(parameters.variances.begin() + static_cast<std::ptrdiff_t>(c * d * d),
                                parameters.variances.begin() + static_cast<std::ptrdiff_t>((c + 1) * d * d));
    const std::vector<double> l = referenceCholesky(a, d);
    double halfLogDeterminant = 0.0;
    // The determinant is the squared product of the factor's diagonal, so half its logarithm is
    // the plain sum of the diagonal's logarithms.
    for (std::size_t i = 0; i < d; ++i) halfLogDeterminant += portableLog(l[i * d + i]);
    // portableLog and the brackets are both needed for the exact comparison: std::log may differ
    // in the last bit, and so may another order of the subtractions.
    const double constant = (portableLog(parameters.weights[c]) -
                             (0.5 * static_cast<double>(d)) * portableLog(kTwoPi)) -
                            halfLogDeterminant;
    EXPECT_EQ(constants.perComponent[c], constant);
  }
  RowTable posteriors(k);
  // The posteriors' rows must exist before the call, which writes into the table in place.
  posteriors.appendRowsForOverwrite(rows.rowCount());
  std::vector<double> likelihoods(rows.rowCount()), scratch(k);
  policy.posteriorsOfRows(rows, nullptr, 0, rows.rowCount(), parameters, constants, scratch,
                          posteriors, likelihoods.data());
  for (std::size_t j = 0; j < rows.rowCount(); ++j) {
    std::vector<double> one(k);
    // Taking one row at a time must give the same doubles as the pass over all rows, so the batch
    // path may not change the order of operations within a row.
    const double single = policy.rowPosteriors(rows[j], parameters, constants, scratch, one, true);
    EXPECT_EQ(single, likelihoods[j]);
    EXPECT_TRUE(sameDoubles(one, std::vector<double>(posteriors[j].begin(), posteriors[j].end())));
  }
}

// ---- The fit ------------------------------------------------------------------------------

struct FitBits {
  // Means, variances and weights lie one after another, so with k components in d coordinates the
  // variances start at k * d.
  std::vector<double> parameters;
  std::size_t iterations = 0;
  double logLikelihood = 0.0;
};

FitBits fitOnce(CovarianceKind kind, bool kmeans, std::size_t threads, const RowTable& rows,
                std::size_t k, double regCovar) {
  ThreadPool pool(threads, 0.0);
  const CovariancePolicy& policy = covariancePolicy(kind);
  // Only the k-means++ start is given the regularisation. The first-rows start is built here
  // without it, and the value reaches that fit through the settings.
  MixtureParameters parameters =
      kmeans ? kmeansPlusPlusStart(pool, policy, allRows(rows), k, 3, 0.0, oneProcess(), regCovar)
             : firstRowsStart(policy, allRows(rows), k);
  PolicyFitSettings settings;
  settings.stopping = StoppingRule{StoppingKind::likelihoodChange, 1e-6};
  settings.regCovar = regCovar;
  // The parameters go in as the start and are read after the call as the fitted model. The outcome
  // supplies just the iteration count and the log likelihood.
  const PolicyFitOutcome outcome = fitWithPolicy(pool, policy, allRows(rows), parameters, settings);
  FitBits bits;
  bits.parameters.assign(parameters.means.data(),
                         parameters.means.data() + parameters.means.rowCount() * rows.width());
  bits.parameters.insert(bits.parameters.end(), parameters.variances.begin(), parameters.variances.end());
  bits.parameters.insert(bits.parameters.end(), parameters.weights.begin(), parameters.weights.end());
  bits.iterations = outcome.iterations;
  bits.logLikelihood = outcome.logLikelihood;
  return bits;
}

TEST(FullCovariance, FitsAreTheSameBitsAtEveryThreadCountAndRowLoopSet) {
  const RowTable rows = tiltedRows(3, 5, 70, 21);
  // The choice of row loops is shared by the whole process and not passed to the fit, so the set
  // found here is kept and put back at the end.
  const RowLoopSet chosen = chosenRowLoopSet();
  for (CovarianceKind kind : {CovarianceKind::full, CovarianceKind::tied}) {
    for (bool kmeans : {false, true}) {
      SCOPED_TRACE(::testing::Message() << covariancePolicy(kind).name() << (kmeans ? " k-means++" : " first rows"));
      chooseRowLoops(RowLoopSet::baseline);
      // One thread with the baseline loops is the reference for every other combination, including
      // the baseline at one thread run a second time.
      const FitBits first = fitOnce(kind, kmeans, 1, rows, 3, 1e-3);
      // A fit that stopped at once would prove little. With more than two iterations, any
      // difference in an early M-step is carried into the later ones.
      EXPECT_GT(first.iterations, 2u);
      for (RowLoopSet set : {RowLoopSet::baseline, RowLoopSet::avx2}) {
        if (!rowLoopSetAvailable(set)) continue;
        chooseRowLoops(set);
        for (std::size_t threads : {1u, 2u, 5u, 16u}) {
          const FitBits other = fitOnce(kind, kmeans, threads, rows, 3, 1e-3);
          EXPECT_TRUE(sameDoubles(other.parameters, first.parameters)) << threads;
          EXPECT_EQ(other.iterations, first.iterations);
          EXPECT_EQ(other.logLikelihood, first.logLikelihood);
        }
      }
    }
  }
  // Without this, tests that run later in the same process would use whichever set the loop chose
  // last.
  chooseRowLoops(chosen);
}

TEST(FullCovariance, CovariancesAreSymmetricTiedOnesShared) {
  const RowTable rows = tiltedRows(3, 4, 40, 8);
  for (CovarianceKind kind : {CovarianceKind::full, CovarianceKind::tied}) {
    const FitBits bits = fitOnce(kind, false, 2, rows, 3, 0.0);
    const std::size_t d = 4, k = 3;
    // The first covariance lies behind the k * d = 12 doubles of the means.
    const double* s = bits.parameters.data() + k * d;
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t l = 0; l < d; ++l) {
          // The comparison is exact, so the two halves may not come from sums rounded in different
          // ways.
          EXPECT_EQ(s[c * d * d + i * d + l], s[c * d * d + l * d + i]);
          // The tied model still stores k matrices, one for each component, and each has to equal
          // the first one.
          if (kind == CovarianceKind::tied) {
            EXPECT_EQ(s[c * d * d + i * d + l], s[i * d + l]);
          }
        }
      }
    }
  }
}

TEST(FullCovariance, FirstRowsStartIsTheCovarianceOfTheRowsPlusTheRegularisation) {
  const RowTable rows = tiltedRows(2, 3, 10, 4);
  const std::size_t d = 3, n = rows.rowCount();
  std::vector<double> mean(d, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < d; ++i) mean[i] += rows[j][i];
  }
  // The mean is multiplied by the rounded reciprocal of n, whereas the covariance below is divided
  // by n. With n = 20 the two can round differently, so the reference has to use each in its
  // place.
  for (double& m : mean) m = m * (1.0 / static_cast<double>(n));
  std::vector<double> expected(d * d, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t l = 0; l <= i; ++l) expected[i * d + l] += (rows[j][i] - mean[i]) * (rows[j][l] - mean[l]);
    }
  }
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t l = 0; l <= i; ++l) {
      expected[i * d + l] = expected[i * d + l] / static_cast<double>(n);
      // Only the lower triangle is summed; the upper one is a copy of it.
      expected[l * d + i] = expected[i * d + l];
    }
  }
  const MixtureParameters start = firstRowsStart(covariancePolicy(CovarianceKind::full), allRows(rows), 2);
  // The first 9 = 3 * 3 doubles are component 0's covariance and the rest are component 1's. Both
  // components start from the same matrix, that of all rows.
  EXPECT_TRUE(sameDoubles(std::vector<double>(start.variances.begin(), start.variances.begin() + 9), expected));
  EXPECT_TRUE(sameDoubles(std::vector<double>(start.variances.begin() + 9, start.variances.end()), expected));
  // --reg-covar then --min-variance, on the diagonal only.
  std::vector<double> adjusted = expected;
  // The floor of 1e9 is far above any variance of these rows, so it hides the 0.25 on the
  // diagonal; the second call, with floor 0.0, shows the addition by itself. Diagonal entries are
  // those with index % 4 == 0: 0, 4 and 8.
  adjustVariances(covariancePolicy(CovarianceKind::full), d, 0.25, 1e9, adjusted);
  for (std::size_t index = 0; index < d * d; ++index) {
    EXPECT_EQ(adjusted[index], index % (d + 1) == 0 ? 1e9 : expected[index]);
  }
  adjusted = expected;
  adjustVariances(covariancePolicy(CovarianceKind::full), d, 0.25, 0.0, adjusted);
  for (std::size_t index = 0; index < d * d; ++index) {
    EXPECT_EQ(adjusted[index], index % (d + 1) == 0 ? expected[index] + 0.25 : expected[index]);
  }
}

TEST(FullCovariance, ACovarianceWithoutAFactorEndsTheFitNamingComponentAndIteration) {
  // Two components on three rows in two coordinates: the component of rows on one line has a
  // singular covariance after the first M-step.
  RowTable rows(2);
  // The first three rows lie on the line y = x. Their covariance has 2/3 in all four entries, so
  // in exact arithmetic nothing is left for the second pivot. The other three rows are far off and
  // not on one line.
  for (const auto& row : std::vector<std::vector<double>>{{0, 0}, {1, 1}, {2, 2}, {10, 0}, {11, 3}, {12, 1}}) {
    rows.appendRow(DataRow(row.data(), 2));
  }
  ThreadPool pool(1);
  const CovariancePolicy& policy = covariancePolicy(CovarianceKind::full);
  try {
    // The start is inside the try block too, so the test holds whether the error comes from it or
    // from the fit.
    MixtureParameters start = kmeansPlusPlusStart(pool, policy, allRows(rows), 2, 0, 0.0);
    fitWithPolicy(pool, policy, allRows(rows), start, PolicyFitSettings{});
    ADD_FAILURE() << "the fit went on";
  } catch (const MixfitError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("the fit failed "), std::string::npos) << message;
    EXPECT_NE(message.find("is not positive definite"), std::string::npos) << message;
    EXPECT_NE(message.find("--reg-covar (for example 1e-6) or fewer components"), std::string::npos)
        << message;
  }
  // With the regularisation it runs.
  MixtureParameters start = kmeansPlusPlusStart(pool, policy, allRows(rows), 2, 0, 0.0, oneProcess(), 1e-6);
  // The regularisation is given twice, to the start and to the settings, because each computes
  // covariances of its own.
  PolicyFitSettings settings;
  settings.regCovar = 1e-6;
  EXPECT_NO_THROW(fitWithPolicy(pool, policy, allRows(rows), start, settings));
}

TEST(FullCovariance, FreeParametersCountTheTriangles) {
  // For k = 3 and d = 4 there are 12 means, 4 * 5 / 2 = 10 entries in each triangle, and 2 free
  // weights, since the weights sum to one. That makes 44 for full and, with a single triangle, 24
  // for tied.
  EXPECT_EQ(covariancePolicy(CovarianceKind::full).freeParameters(3, 4), 3 * 4 + 3 * 10 + 2);
  EXPECT_EQ(covariancePolicy(CovarianceKind::tied).freeParameters(3, 4), 3 * 4 + 10 + 2);
}

}  // namespace
