#pragma once
// The program's own exp and log, for the normalised models' arithmetic. The C library picks its
// versions of exp and log by processor when it is loaded (some use fused multiply-adds), so its
// results may differ in the last bit from one machine to another; these use only +, -, *, / of
// doubles, integer operations on their bits and table lookups, in one fixed order, so they give
// the same doubles on every x86-64 processor, in scalar and in vector form (each vector lane runs
// exactly the scalar operations; the project builds with -ffp-contract=off, so no multiply-add is
// ever fused). They assume the default floating-point environment: rounding to nearest, no
// flush-to-zero, which the program never changes.
//
// Accuracy (tests/portable_exp_log_test.cpp measures it against long double over sweeps of the
// whole range and of the ranges the models use): every normal result within 0.52 units in the
// last place (measured: 0.510 for exp, 0.505 for log), the correctly rounded double for about
// 999 inputs in 1000; a subnormal exp, rounded twice, within 0.76 units of the subnormal spacing.
//
// portableExp(x), the arithmetic order (every line one rounding per operation, left to right as
// bracketed):
//   x NaN: x + x. Otherwise x is clamped to [-746, 710] (beyond, the result is 0 or +inf anyway:
//   exp(-inf) = 0, exp(+inf) = +inf).
//   t = x * (128 / ln 2); s = t + 1.5 * 2^52; n = s - 1.5 * 2^52 (t rounded to the nearest
//   integer, ties to even; |n| < 2^18), and the same n as an integer from the low bits of s.
//   j = n mod 128, m = floor(n / 128), so that exp(x) = 2^m * 2^(j/128) * exp(r) with
//   r = (x - n * kExpStepHigh) - n * kExpStepLow, kExpStepHigh + kExpStepLow = ln 2 / 128,
//   kExpStepHigh of 35 bits (n * kExpStepHigh and the first difference are exact), |r| < 0.00271.
//   p = r + (r * r) * (1/2 + r * (1/6 + r * (1/24 + r * (1/120)))) (Taylor, Horner; its
//   truncation is under 2^-60 relative).
//   y = T_hi[j] + (T_lo[j] + T_hi[j] * p), T_hi + T_lo = 2^(j/128) to about 2^-106.
//   result = (y * 2^m1) * 2^m2, m1 = floor(m / 2), m2 = m - m1: both powers are normal doubles
//   made from their exponent bits, the first product is exact, and the second rounds once where
//   the result is subnormal (a result in the subnormal range is thus y * 2^m rounded once more
//   to the subnormal spacing: within 0.76 units of that spacing, the same on every processor;
//   below half the smallest subnormal it is 0) or overflows (+inf).
//
// portableLog(x):
//   x NaN: x + x; x = +-0: -inf; x < 0: NaN (the quiet NaN 0x7ff8000000000000); x = +inf: +inf.
//   A subnormal x is first multiplied by 2^52 (exact) and 52 taken from its exponent.
//   x = 2^k * m, m in [1, 2) from the bits; j = the top 9 bits of m's fraction rounded to 8
//   (0 .. 256), c = kLogTable row j: 1 / (1 + j/256) rounded to a multiple of 2^-9, with
//   -log(c) = L_hi + L_lo (L_hi a multiple of 2^-42).
//   m_hi = m with its 9 lowest bits cleared, m_lo = m - m_hi (exact);
//   r = (m_hi * c - 1) + m_lo * c: each step exact, so r = m * c - 1 exactly, |r| < 0.00293.
//   q = (r * r) * (-1/2 + r * (1/3 + r * (-1/4 + r * (1/5 + r * (-1/6 + r * (1/7))))))
//   (Taylor of log(1 + r) - r, Horner; truncation under 2^-61 relative).
//   hi = k * kLn2High + L_hi (exact: both multiples of 2^-42, |hi| < 2^10), lo = k * kLn2Low + L_lo;
//   s = hi + r with its rounding error e (Knuth's two-sum: b = s - hi, e = (hi - (s - b)) + (r - b));
//   result = s + (e + (lo + q)).
//
// The vector forms below take arrays; the row-loop set the run chose (MIXFIT_ROW_LOOPS) picks the
// AVX2 form (four lanes) or the baseline one (the scalar function, value by value).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace mixfit {

namespace portable_detail {
// 2^(j/128) = kExpTable[2j] + kExpTable[2j + 1], j = 0 .. 127.
extern const double kExpTable[256];
// Row j = 0 .. 256 of four: c_j, L_hi, L_lo, 0 (see portableLog above).
extern const double kLogTable[257 * 4];

inline constexpr double kExpInverseStep = 0x1.71547652b82fep+7;    // 128 / ln 2
inline constexpr double kExpStepHigh = 0x1.62e42fefc0000p-8;       // ln 2 / 128, 35 bits
inline constexpr double kExpStepLow = -0x1.c610ca86c3899p-44;      // ln 2 / 128 - kExpStepHigh
inline constexpr double kShifter = 0x1.8p52;                       // rounds to an integer
inline constexpr std::uint64_t kShifterBits = 0x4338000000000000;
inline constexpr double kExpLowest = -746.0;
inline constexpr double kExpHighest = 710.0;
inline constexpr double kExpC3 = 1.0 / 6.0;
inline constexpr double kExpC4 = 1.0 / 24.0;
inline constexpr double kExpC5 = 1.0 / 120.0;

inline constexpr double kLn2High = 0x1.62e42fefa3800p-1;           // ln 2, a multiple of 2^-42
inline constexpr double kLn2Low = 0x1.ef35793c76730p-45;           // ln 2 - kLn2High
inline constexpr double kLogC3 = 1.0 / 3.0;
inline constexpr double kLogC5 = 0.2;
inline constexpr double kLogC6 = -1.0 / 6.0;
inline constexpr double kLogC7 = 1.0 / 7.0;
inline constexpr double kSmallestNormal = 0x1p-1022;
inline constexpr double kTwoTo52 = 0x1p52;
inline constexpr std::uint64_t kExponentBias52 = 0x4330000000000000;  // the bits of 2^52
inline constexpr std::uint64_t kFractionMask = 0x000fffffffffffff;
inline constexpr std::uint64_t kOneBits = 0x3ff0000000000000;
inline constexpr std::uint64_t kQuietNaNBits = 0x7ff8000000000000;
}  // namespace portable_detail

// exp(x), the same double on every processor (order above).
inline double portableExp(double x) noexcept {
  using namespace portable_detail;
  if (x != x) return x + x;
  double xc = x < kExpLowest ? kExpLowest : x;
  xc = xc > kExpHighest ? kExpHighest : xc;
  const double t = xc * kExpInverseStep;
  const double s = t + kShifter;
  const double n = s - kShifter;
  const std::uint64_t sBits = std::bit_cast<std::uint64_t>(s);
  const std::uint64_t j = sBits & 127;
  const double r = (xc - n * kExpStepHigh) - n * kExpStepLow;
  const double p = r + (r * r) * (0.5 + r * (kExpC3 + r * (kExpC4 + r * kExpC5)));
  const double high = kExpTable[2 * j];
  const double y = high + (kExpTable[2 * j + 1] + high * p);
  // a = m + 2048, m = floor(n / 128): kShifterBits is a multiple of 128.
  const std::uint64_t a = (sBits >> 7) - (kShifterBits >> 7) + 2048;
  const std::uint64_t a1 = a >> 1;
  const double scale1 = std::bit_cast<double>((a1 - 1) << 52);
  const double scale2 = std::bit_cast<double>((a - a1 - 1) << 52);
  return (y * scale1) * scale2;
}

// log(x), the same double on every processor (order above).
inline double portableLog(double x) noexcept {
  using namespace portable_detail;
  if (x != x) return x + x;
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (x < 0.0) return std::bit_cast<double>(kQuietNaNBits);
  if (x == std::numeric_limits<double>::infinity()) return x;
  const bool subnormal = x < kSmallestNormal;
  const double xs = subnormal ? x * kTwoTo52 : x;
  const double adjust = subnormal ? kTwoTo52 + 1075.0 : kTwoTo52 + 1023.0;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(xs);
  // k = the exponent field - 1023 (- 52 for a subnormal x), exact: 2^52 + field, less 2^52 + bias.
  const double k = std::bit_cast<double>(kExponentBias52 | (bits >> 52)) - adjust;
  const std::uint64_t mBits = (bits & kFractionMask) | kOneBits;
  const std::uint64_t j = (((mBits >> 43) & 511) + 1) >> 1;
  const double* row = kLogTable + 4 * j;
  const double c = row[0];
  const double m = std::bit_cast<double>(mBits);
  const double mHigh = std::bit_cast<double>(mBits & ~std::uint64_t{511});
  const double mLow = m - mHigh;
  const double r = (mHigh * c - 1.0) + mLow * c;
  const double q =
      (r * r) * (-0.5 + r * (kLogC3 + r * (-0.25 + r * (kLogC5 + r * (kLogC6 + r * kLogC7)))));
  const double hi = k * kLn2High + row[1];
  const double lo = k * kLn2Low + row[2];
  const double sum = hi + r;
  const double b = sum - hi;
  const double error = (hi - (sum - b)) + (r - b);
  return sum + (error + (lo + q));
}

// out[i] = portableExp(in[i]) (portableLog) for i < count, in the chosen row-loop set's form;
// `out` may be `in`.
void portableExpOfEach(const double* in, double* out, std::size_t count) noexcept;
void portableLogOfEach(const double* in, double* out, std::size_t count) noexcept;

// Each form itself, for the tests and benchmarks: the AVX2 forms need a processor with AVX2.
namespace avx2 {
void portableExpOfEach(const double* in, double* out, std::size_t count) noexcept;
void portableLogOfEach(const double* in, double* out, std::size_t count) noexcept;
}  // namespace avx2
namespace baseline {
void portableExpOfEach(const double* in, double* out, std::size_t count) noexcept;
void portableLogOfEach(const double* in, double* out, std::size_t count) noexcept;
}  // namespace baseline

}  // namespace mixfit
