// The row loops of the model options' fit, built once for every x86-64 processor and once for
// AVX2 (policy_row_loops_baseline.cpp, policy_row_loops_avx2.cpp), in the namespace and with the
// target attribute those files name. Both builds run the same operations in the same order with
// no multiply-add contracted, so they give the same doubles; MIXFIT_ROW_LOOPS chooses between
// them as it does for the default model's loops.
#include "model/policy_row_loops.hpp"

#include <cstring>
#include <vector>

#include "model/mixture_math.hpp"
#include "model/portable_exp_log.hpp"

namespace mixfit::MIXFIT_POLICY_NAMESPACE {
namespace {

// The first round's sums of components [first, last) over `usedRows` rows: totals[c] += r(j,c),
// sums[c * d + i] += r(j,c) * x(j,i), rows outermost, each sum one chain in row order.
MIXFIT_POLICY_TARGET
void continueMeanSums(const RowTable& rows, std::size_t usedRows, const RowTable& r,
                      std::size_t first, std::size_t last, double* totals, double* sums) {
  const std::size_t d = rows.width();
  for (std::size_t j = 0; j < usedRows; ++j) {
    const double* row = rows[j].data();
    const double* rj = r[j].data();
    for (std::size_t c = first; c < last; ++c) {
      const double rc = rj[c];
      totals[c] += rc;
      double* sum = sums + c * d;
      for (std::size_t i = 0; i < d; ++i) sum[i] += rc * row[i];
    }
  }
}

// One row's log-terms under the diagonal model.
MIXFIT_POLICY_TARGET
void diagonalLogTerms(DataRow row, const MixtureParameters& parameters,
                      const PassConstants& constants, double* terms) noexcept {
  const std::size_t k = parameters.weights.size();
  const std::size_t d = row.size();
  const double* x = row.data();
  std::size_t c = 0;
  // Four components at a time, each sum its own chain from coordinate 0 up: the same doubles,
  // with four chains in flight.
  for (; c + 4 <= k; c += 4) {
    const double* m0 = parameters.means[c].data();
    const double* m1 = parameters.means[c + 1].data();
    const double* m2 = parameters.means[c + 2].data();
    const double* m3 = parameters.means[c + 3].data();
    const double* h0 = constants.perValue.data() + c * d;
    const double* h1 = h0 + d;
    const double* h2 = h1 + d;
    const double* h3 = h2 + d;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double e0 = x[i] - m0[i], e1 = x[i] - m1[i], e2 = x[i] - m2[i], e3 = x[i] - m3[i];
      s0 += (e0 * e0) * h0[i];
      s1 += (e1 * e1) * h1[i];
      s2 += (e2 * e2) * h2[i];
      s3 += (e3 * e3) * h3[i];
    }
    terms[c] = constants.perComponent[c] - s0;
    terms[c + 1] = constants.perComponent[c + 1] - s1;
    terms[c + 2] = constants.perComponent[c + 2] - s2;
    terms[c + 3] = constants.perComponent[c + 3] - s3;
  }
  for (; c < k; ++c) {
    DataRow mean = parameters.means[c];
    const double* h = constants.perValue.data() + c * d;
    double scaled = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double difference = row[i] - mean[i];
      scaled += (difference * difference) * h[i];
    }
    terms[c] = constants.perComponent[c] - scaled;
  }
}

MIXFIT_POLICY_TARGET
void diagonalVarianceSums(const RowTable& rows, std::size_t usedRows,
                          const RowTable& responsibilities, const RowTable& newMeans,
                          std::size_t first, std::size_t last, std::span<double> sums) {
  const std::size_t d = rows.width();
  for (std::size_t j = 0; j < usedRows; ++j) {
    const double* row = rows[j].data();
    const double* r = responsibilities[j].data();
    for (std::size_t c = first; c < last; ++c) {
      const double* mean = newMeans[c].data();
      const double rc = r[c];
      double* sum = sums.data() + c * d;
      for (std::size_t i = 0; i < d; ++i) {
        const double difference = row[i] - mean[i];
        sum[i] += (difference * difference) * rc;
      }
    }
  }
}

// Four doubles side by side; the baseline build splits each operation in two. Only lane-wise
// operations are used, so every lane computes what a scalar loop would.
typedef double Lanes __attribute__((vector_size(32)));

// Lanes from and to plain doubles (the tables' storage is aligned as double only).
MIXFIT_POLICY_TARGET inline Lanes loadLanes(const double* from) {
  Lanes lanes;
  std::memcpy(&lanes, from, sizeof lanes);
  return lanes;
}
MIXFIT_POLICY_TARGET inline void storeLanes(double* to, Lanes lanes) {
  std::memcpy(to, &lanes, sizeof lanes);
}
constexpr std::size_t kRowsPerBlock = 8;

// The squared distances of the block's eight rows (transposed: coordinate i of row r at
// xt[8 i + r]) to means c .. c + C - 1, into q[r * k + c]: each distance its own chain from
// coordinate 0 up, as squaredDistance forms it, 2 C chains in flight.
template <std::size_t C>
MIXFIT_POLICY_TARGET inline void blockDistances(const double* xt, std::size_t d,
                                                const RowTable& means, std::size_t c,
                                                std::size_t rowsHere, std::size_t k, double* q) {
  const double* m[C];
  for (std::size_t g = 0; g < C; ++g) m[g] = means[c + g].data();
  Lanes low[C], high[C];
  for (std::size_t g = 0; g < C; ++g) low[g] = high[g] = Lanes{0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < d; ++i) {
    const Lanes x0 = loadLanes(xt + 8 * i), x1 = loadLanes(xt + 8 * i + 4);
    for (std::size_t g = 0; g < C; ++g) {
      const Lanes mean = {m[g][i], m[g][i], m[g][i], m[g][i]};
      const Lanes e0 = x0 - mean, e1 = x1 - mean;
      low[g] = low[g] + e0 * e0;
      high[g] = high[g] + e1 * e1;
    }
  }
  for (std::size_t r = 0; r < rowsHere; ++r) {
    for (std::size_t g = 0; g < C; ++g) q[r * k + c + g] = r < 4 ? low[g][r] : high[g][r - 4];
  }
}

// q[r * k + c] = squaredDistance(row r, means[c]) for `count` rows at x (row r at x + r * d):
// the rows eight at a time in vector lanes, the centres four at a time; the same doubles.
MIXFIT_POLICY_TARGET
void squaredDistancesOfRows(const double* x, std::size_t count, std::size_t d,
                            const RowTable& means, double* q) {
  const std::size_t k = means.rowCount();
  std::vector<double> xt(8 * d);
  for (std::size_t begin = 0; begin < count; begin += 8) {
    const std::size_t rowsHere = count - begin < 8 ? count - begin : 8;
    // A short last block repeats its last row in the spare lanes, whose results are dropped.
    for (std::size_t r = 0; r < 8; ++r) {
      const double* row = x + (begin + (r < rowsHere ? r : rowsHere - 1)) * d;
      for (std::size_t i = 0; i < d; ++i) xt[8 * i + r] = row[i];
    }
    double* out = q + begin * k;
    std::size_t c = 0;
    for (; c + 4 <= k; c += 4) blockDistances<4>(xt.data(), d, means, c, rowsHere, k, out);
    switch (k - c) {
      case 3: blockDistances<3>(xt.data(), d, means, c, rowsHere, k, out); break;
      case 2: blockDistances<2>(xt.data(), d, means, c, rowsHere, k, out); break;
      case 1: blockDistances<1>(xt.data(), d, means, c, rowsHere, k, out); break;
      default: break;
    }
  }
}

// Four lines of the factor, i to i + 3, against the block's differences e (two groups of four
// rows): each y is its own chain from j = 0 up, eight chains in flight; then q runs on by the
// four squares in line order.
MIXFIT_POLICY_TARGET inline void fourFactorLines(const double* u, std::size_t d, std::size_t i,
                                                 const double* e, Lanes& q0, Lanes& q1) {
  const double* ua = u + i * d;
  const double* ub = ua + d;
  const double* uc = ub + d;
  const double* ud = uc + d;
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  Lanes a0 = zero, a1 = zero, b0 = zero, b1 = zero, c0 = zero, c1 = zero, d0 = zero, d1 = zero;
  for (std::size_t j = 0; j <= i; ++j) {
    const Lanes e0 = loadLanes(&e[8 * j]), e1 = loadLanes(&e[8 * j + 4]);
    const Lanes fa = {ua[j], ua[j], ua[j], ua[j]};
    const Lanes fb = {ub[j], ub[j], ub[j], ub[j]};
    const Lanes fc = {uc[j], uc[j], uc[j], uc[j]};
    const Lanes fd = {ud[j], ud[j], ud[j], ud[j]};
    a0 = a0 + fa * e0;
    a1 = a1 + fa * e1;
    b0 = b0 + fb * e0;
    b1 = b1 + fb * e1;
    c0 = c0 + fc * e0;
    c1 = c1 + fc * e1;
    d0 = d0 + fd * e0;
    d1 = d1 + fd * e1;
  }
  // The steps past line i's diagonal, for the lines below it.
  for (std::size_t j = i + 1; j <= i + 3; ++j) {
    const Lanes e0 = loadLanes(&e[8 * j]), e1 = loadLanes(&e[8 * j + 4]);
    const Lanes fb = {ub[j], ub[j], ub[j], ub[j]};
    const Lanes fc = {uc[j], uc[j], uc[j], uc[j]};
    const Lanes fd = {ud[j], ud[j], ud[j], ud[j]};
    if (j == i + 1) {
      b0 = b0 + fb * e0;
      b1 = b1 + fb * e1;
    }
    if (j <= i + 2) {
      c0 = c0 + fc * e0;
      c1 = c1 + fc * e1;
    }
    d0 = d0 + fd * e0;
    d1 = d1 + fd * e1;
  }
  q0 = q0 + a0 * a0;
  q1 = q1 + a1 * a1;
  q0 = q0 + b0 * b0;
  q1 = q1 + b1 * b1;
  q0 = q0 + c0 * c0;
  q1 = q1 + c1 * c1;
  q0 = q0 + d0 * d0;
  q1 = q1 + d1 * d1;
}

MIXFIT_POLICY_TARGET
void fullLogTerms(const double* x, std::size_t count, std::size_t d, std::size_t k,
                  const double* means, const double* factors, const double* constants,
                  double* terms) {
  // The rows transposed by blocks of eight: coordinate j of the block's row r at
  // xt[8 (block d + j) + r]; e likewise for one block's differences from one mean. A short
  // last block repeats its last row in the spare lanes, whose results are dropped. Components
  // outermost, so that one component's factor serves every block while it is in cache.
  const std::size_t blocks = (count + kRowsPerBlock - 1) / kRowsPerBlock;
  std::vector<double> xt(blocks * kRowsPerBlock * d), e(kRowsPerBlock * d);
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::size_t begin = block * kRowsPerBlock;
    const std::size_t rowsHere = count - begin < kRowsPerBlock ? count - begin : kRowsPerBlock;
    double* to = xt.data() + block * kRowsPerBlock * d;
    for (std::size_t r = 0; r < kRowsPerBlock; ++r) {
      const double* row = x + (begin + (r < rowsHere ? r : rowsHere - 1)) * d;
      for (std::size_t j = 0; j < d; ++j) to[kRowsPerBlock * j + r] = row[j];
    }
  }
  for (std::size_t c = 0; c < k; ++c) {
    const double* mean = means + c * d;
    const double* u = factors + c * d * d;
    for (std::size_t block = 0; block < blocks; ++block) {
      const std::size_t begin = block * kRowsPerBlock;
      const std::size_t rowsHere = count - begin < kRowsPerBlock ? count - begin : kRowsPerBlock;
      const double* from = xt.data() + block * kRowsPerBlock * d;
      for (std::size_t j = 0; j < d; ++j) {
        const Lanes m = {mean[j], mean[j], mean[j], mean[j]};
        storeLanes(&e[8 * j], loadLanes(&from[8 * j]) - m);
        storeLanes(&e[8 * j + 4], loadLanes(&from[8 * j + 4]) - m);
      }
      Lanes q0 = {0.0, 0.0, 0.0, 0.0}, q1 = q0;
      std::size_t i = 0;
      for (; i + 4 <= d; i += 4) fourFactorLines(u, d, i, e.data(), q0, q1);
      for (; i < d; ++i) {
        const double* ua = u + i * d;
        Lanes a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0;
        for (std::size_t j = 0; j <= i; ++j) {
          const Lanes fa = {ua[j], ua[j], ua[j], ua[j]};
          a0 = a0 + fa * loadLanes(&e[8 * j]);
          a1 = a1 + fa * loadLanes(&e[8 * j + 4]);
        }
        q0 = q0 + a0 * a0;
        q1 = q1 + a1 * a1;
      }
      const Lanes half = {0.5, 0.5, 0.5, 0.5};
      const Lanes kc = {constants[c], constants[c], constants[c], constants[c]};
      const Lanes t0 = kc - half * q0, t1 = kc - half * q1;
      for (std::size_t r = 0; r < rowsHere; ++r) {
        terms[(begin + r) * k + c] = r < 4 ? t0[r] : t1[r - 4];
      }
    }
  }
}

// Rows of one block of the scatter sums: each sum is loaded once per block, runs on over the
// block's rows and is stored once.
constexpr std::size_t kScatterRowsPerBlock = 16;

// Lines a (and, when given, b) of a component's scatter sums, entries [l, l + 4 V), over the
// block's `taken` rows in order: line i's entry l runs on by w[r d + i] * e[r d + l]. Every
// entry its own chain; 2 V of them in flight.
template <std::size_t V>
MIXFIT_POLICY_TARGET inline void scatterLines(double* lineA, double* lineB, std::size_t i,
                                              std::size_t l, const double* e, const double* w,
                                              std::size_t taken, std::size_t d) {
  Lanes a[V], b[V];
  for (std::size_t v = 0; v < V; ++v) a[v] = loadLanes(lineA + l + 4 * v);
  if (lineB) {
    for (std::size_t v = 0; v < V; ++v) b[v] = loadLanes(lineB + l + 4 * v);
    for (std::size_t r = 0; r < taken; ++r) {
      const double* er = e + r * d + l;
      const double wa = w[r * d + i], wb = w[r * d + i + 1];
      const Lanes fa = {wa, wa, wa, wa}, fb = {wb, wb, wb, wb};
      for (std::size_t v = 0; v < V; ++v) {
        const Lanes ev = loadLanes(er + 4 * v);
        a[v] = a[v] + fa * ev;
        b[v] = b[v] + fb * ev;
      }
    }
    for (std::size_t v = 0; v < V; ++v) storeLanes(lineB + l + 4 * v, b[v]);
  } else {
    for (std::size_t r = 0; r < taken; ++r) {
      const double* er = e + r * d + l;
      const double wa = w[r * d + i];
      const Lanes fa = {wa, wa, wa, wa};
      for (std::size_t v = 0; v < V; ++v) a[v] = a[v] + fa * loadLanes(er + 4 * v);
    }
  }
  for (std::size_t v = 0; v < V; ++v) storeLanes(lineA + l + 4 * v, a[v]);
}

// Four lines i to i + 3 of `sum`, entries [l, l + 4 V), for short lines (V up to 2): 4 V
// chains in flight where a pair of lines would have 2 V.
template <std::size_t V>
MIXFIT_POLICY_TARGET inline void scatterFourLines(double* sum, std::size_t i, std::size_t l,
                                                  const double* e, const double* w,
                                                  std::size_t taken, std::size_t d) {
  Lanes a[4][V];
  for (std::size_t line = 0; line < 4; ++line) {
    for (std::size_t v = 0; v < V; ++v) a[line][v] = loadLanes(sum + (i + line) * d + l + 4 * v);
  }
  for (std::size_t r = 0; r < taken; ++r) {
    const double* er = e + r * d + l;
    const double* wr = w + r * d + i;
    Lanes ev[V];
    for (std::size_t v = 0; v < V; ++v) ev[v] = loadLanes(er + 4 * v);
    for (std::size_t line = 0; line < 4; ++line) {
      const Lanes f = {wr[line], wr[line], wr[line], wr[line]};
      for (std::size_t v = 0; v < V; ++v) a[line][v] = a[line][v] + f * ev[v];
    }
  }
  for (std::size_t line = 0; line < 4; ++line) {
    for (std::size_t v = 0; v < V; ++v) storeLanes(sum + (i + line) * d + l + 4 * v, a[line][v]);
  }
}

// Entries [lo, hi) of line i (and of line i + 1 when `lineB`), four chunks of four at a time,
// the rest that fits in the line by fours, the last few one by one.
MIXFIT_POLICY_TARGET
void scatterRange(double* lineA, double* lineB, std::size_t i, std::size_t lo, std::size_t hi,
                  const double* e, const double* w, std::size_t taken, std::size_t d) {
  std::size_t l = lo;
  while (l < hi) {
    const std::size_t wanted = (hi - l + 3) / 4;
    const std::size_t fitting = (d - l) / 4;
    const std::size_t vectors = wanted < fitting ? wanted : fitting;
    if (vectors >= 4) {
      scatterLines<4>(lineA, lineB, i, l, e, w, taken, d);
      l += 16;
    } else if (vectors == 3) {
      scatterLines<3>(lineA, lineB, i, l, e, w, taken, d);
      l += 12;
    } else if (vectors == 2) {
      scatterLines<2>(lineA, lineB, i, l, e, w, taken, d);
      l += 8;
    } else if (vectors == 1) {
      scatterLines<1>(lineA, lineB, i, l, e, w, taken, d);
      l += 4;
    } else {
      double sa = lineA[l], sb = lineB ? lineB[l] : 0.0;
      for (std::size_t r = 0; r < taken; ++r) {
        sa += w[r * d + i] * e[r * d + l];
        if (lineB) sb += w[r * d + i + 1] * e[r * d + l];
      }
      lineA[l] = sa;
      if (lineB) lineB[l] = sb;
      ++l;
    }
  }
}

MIXFIT_POLICY_TARGET
void fullScatterSums(const RowTable& rows, std::size_t usedRows,
                     const RowTable& responsibilities, const RowTable& newMeans,
                     std::size_t firstChain, std::size_t lastChain, std::span<double> sums) {
  const std::size_t d = rows.width();
  const std::size_t triangle = d * (d + 1) / 2;
  if (firstChain >= lastChain || d == 0) return;
  // The chains' pieces of lines: line i of component c, entries [l0, l1).
  struct Piece {
    std::size_t c, i, l0, l1;
  };
  std::vector<Piece> pieces;
  for (std::size_t c = firstChain / triangle; c * triangle < lastChain; ++c) {
    for (std::size_t i = 0; i < d; ++i) {
      const std::size_t lineStart = c * triangle + i * (i + 1) / 2;
      const std::size_t from = firstChain > lineStart ? firstChain - lineStart : 0;
      const std::size_t to = lastChain - lineStart < i + 1 ? lastChain - lineStart : i + 1;
      if (lastChain <= lineStart || from >= i + 1) continue;
      pieces.push_back(Piece{c, i, from, to});
    }
  }
  // Rows whose responsibility is 0 add +0 to every sum (the sums are never -0) and are left
  // out.
  std::vector<double> difference(kScatterRowsPerBlock * d), weighted(kScatterRowsPerBlock * d);
  for (std::size_t begin = 0; begin < usedRows; begin += kScatterRowsPerBlock) {
    const std::size_t end =
        usedRows - begin < kScatterRowsPerBlock ? usedRows : begin + kScatterRowsPerBlock;
    std::size_t piece = 0;
    while (piece < pieces.size()) {
      const std::size_t c = pieces[piece].c;
      std::size_t next = piece;
      while (next < pieces.size() && pieces[next].c == c) ++next;
      const double* mean = newMeans[c].data();
      std::size_t taken = 0;
      for (std::size_t j = begin; j < end; ++j) {
        const double rc = responsibilities[j][c];
        if (rc == 0.0) continue;
        const double* row = rows[j].data();
        double* e = difference.data() + taken * d;
        double* w = weighted.data() + taken * d;
        for (std::size_t i = 0; i < d; ++i) {
          e[i] = row[i] - mean[i];
          w[i] = e[i] * rc;
        }
        ++taken;
      }
      double* sum = sums.data() + c * d * d;
      // Lines two at a time (their entries share the differences' loads), over the union of
      // their pieces; an entry outside the pieces runs on too, as a sum nothing keeps.
      for (std::size_t p = piece; taken != 0 && p < next;) {
        const Piece& a = pieces[p];
        if (p + 3 < next) {
          // Four short lines whose pieces lie within two vectors that fit in the line.
          std::size_t lo = a.l0, hi = a.l1;
          for (std::size_t q = p + 1; q < p + 4; ++q) {
            lo = pieces[q].l0 < lo ? pieces[q].l0 : lo;
            hi = pieces[q].l1 > hi ? pieces[q].l1 : hi;
          }
          if (hi - lo <= 4 && lo + 4 <= d) {
            scatterFourLines<1>(sum, a.i, lo, difference.data(), weighted.data(), taken, d);
            p += 4;
            continue;
          }
          if (hi - lo <= 8 && lo + 8 <= d) {
            scatterFourLines<2>(sum, a.i, lo, difference.data(), weighted.data(), taken, d);
            p += 4;
            continue;
          }
        }
        if (p + 1 < next) {
          const Piece& b = pieces[p + 1];
          const std::size_t lo = a.l0 < b.l0 ? a.l0 : b.l0;
          const std::size_t hi = a.l1 > b.l1 ? a.l1 : b.l1;
          scatterRange(sum + a.i * d, sum + b.i * d, a.i, lo, hi, difference.data(),
                       weighted.data(), taken, d);
          p += 2;
        } else {
          scatterRange(sum + a.i * d, nullptr, a.i, a.l0, a.l1, difference.data(),
                       weighted.data(), taken, d);
          ++p;
        }
      }
      piece = next;
    }
  }
}

}  // namespace

const PolicyRowLoops& policyRowLoops() noexcept {
  static constexpr PolicyRowLoops loops{continueMeanSums,     squaredDistancesOfRows,
                                        diagonalLogTerms,     diagonalVarianceSums,
                                        fullLogTerms,         fullScatterSums};
  return loops;
}

}  // namespace mixfit::MIXFIT_POLICY_NAMESPACE
