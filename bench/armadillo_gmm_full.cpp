// Armadillo's gmm_full, timed per EM iteration for bench/full-covariance (which compiles it with
// OpenMP into the release build folder; it is not part of the CMake project, so the normal build
// and CI never need Armadillo).
//
//   armadillo_gmm_full FILE K [ITERATIONS=10] [REPEATS=3]
//
// FILE holds rows of D whitespace-separated numbers; each row becomes a column of a D x N matrix,
// Armadillo's layout. One EM iteration from the evenly spaced rows (static_subset, no k-means,
// variance floor 1e-6) sets up the model. gmm_full's EM loop stops as soon as the average
// log-likelihood changes by at most the machine epsilon, and on the benchmark's well separated
// clusters of 200,000 x 16 values it does so after 8 iterations, so learn(..., em_iter = N) does
// not run a fixed count.
// Each timed call is therefore learn() with keep_existing and em_iter = 1 (the first iteration of
// a call always runs in full: the test comes after it), ITERATIONS such calls chained on a copy of
// the set-up model; ITERATIONS calls with em_iter = 0 (learn()'s fixed costs alone: its check of
// the data, the copy of the model, the closing inverses) are timed the same way and taken off.
// Prints the threads (OpenMP's, e.g. OMP_NUM_THREADS; gmm_full gives each thread one contiguous
// block of the columns) and the median over REPEATS of the wall time per EM iteration in ms.
#include <armadillo>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <omp.h>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the training file into a D x N matrix (one column per row of the file).
arma::mat read_columns(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> values;
  values.reserve(text.size() / 8);
  std::size_t rows = 0, dimension = 0, in_row = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (*p == '\n') {
      if (in_row != 0) {
        if (dimension == 0) dimension = in_row;
        if (in_row != dimension) throw std::runtime_error("rows of different lengths");
        ++rows;
        in_row = 0;
      }
      ++p;
      continue;
    }
    if (is_space(*p)) {
      ++p;
      continue;
    }
    double v = 0;
    const auto [next, error] = std::from_chars(p, end, v);
    if (error != std::errc()) throw std::runtime_error("not a number in the training file");
    values.push_back(v);
    ++in_row;
    p = next;
  }
  if (in_row != 0) {
    if (dimension == 0) dimension = in_row;
    if (in_row != dimension) throw std::runtime_error("rows of different lengths");
    ++rows;
  }
  if (rows == 0) throw std::runtime_error("empty training file");
  return arma::mat(values.data(), dimension, rows);  // column-major: row r of the file is column r
}

// Seconds of `calls` calls of learn() with keep_existing and `em_iterations` EM iterations each,
// chained on one copy of `start` (as the iterations of a fit follow each other).
double seconds_of(const arma::gmm_full& start, const arma::mat& data, arma::uword k, int calls,
                  arma::uword em_iterations) {
  arma::gmm_full model = start;
  double total = 0;
  for (int c = 0; c < calls; ++c) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = model.learn(data, k, arma::eucl_dist, arma::keep_existing, 0, em_iterations, 1e-6, false);
    const auto t1 = std::chrono::steady_clock::now();
    if (!ok) throw std::runtime_error("gmm_full::learn failed");
    total += std::chrono::duration<double>(t1 - t0).count();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s FILE K [ITERATIONS=10] [REPEATS=3]\n", argv[0]);
    return 2;
  }
  try {
    const arma::uword k = std::strtoul(argv[2], nullptr, 10);
    const int iterations = argc > 3 ? std::atoi(argv[3]) : 10;
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
    if (k == 0 || iterations < 1 || repeats < 1) throw std::runtime_error("bad K, ITERATIONS or REPEATS");
    const arma::mat data = read_columns(argv[1]);

    arma::gmm_full start;
    if (!start.learn(data, k, arma::eucl_dist, arma::static_subset, 0, 1, 1e-6, false))
      throw std::runtime_error("gmm_full::learn failed to set up the model");
    std::vector<double> per_iteration;
    for (int r = 0; r < repeats; ++r) {
      const double with_em = seconds_of(start, data, k, iterations, 1);
      const double without_em = seconds_of(start, data, k, iterations, 0);
      per_iteration.push_back(1000.0 * (with_em - without_em) / iterations);
    }
    std::sort(per_iteration.begin(), per_iteration.end());
    std::printf("%llu x %llu x %llu, threads %d, ms/iteration %.1f\n",
                static_cast<unsigned long long>(data.n_cols), static_cast<unsigned long long>(data.n_rows),
                static_cast<unsigned long long>(k), omp_get_max_threads(),
                per_iteration[per_iteration.size() / 2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "armadillo_gmm_full: %s\n", e.what());
    return 1;
  }
  return 0;
}
