// The AVX2 forms of the program's own exp and log: four lanes, each lane exactly the operations
// of portableExp and portableLog (portable_exp_log.hpp) in the same order, so the doubles are
// those of the scalar functions. Built for AVX2 by the target attribute, which enables no fused
// multiply-add (and -ffp-contract=off forbids contracting one); called only where the processor
// has AVX2. The vectors stay inside this file, so the vector ABI note is moot.

#include <immintrin.h>

#include "model/portable_exp_log.hpp"

#define MIXFIT_AVX2 __attribute__((target("avx2")))

namespace mixfit::avx2 {
namespace {

using namespace portable_detail;

MIXFIT_AVX2 inline __m256d broadcast(double value) { return _mm256_set1_pd(value); }
MIXFIT_AVX2 inline __m256i broadcastBits(std::uint64_t value) {
  return _mm256_set1_epi64x(static_cast<long long>(value));
}

MIXFIT_AVX2 inline __m256d expLanes(__m256d x) {
  // The clamp (max, then min) matches the scalar comparisons for every number; NaN lanes are
  // replaced by x + x at the end.
  const __m256d xc = _mm256_min_pd(_mm256_max_pd(x, broadcast(kExpLowest)), broadcast(kExpHighest));
  const __m256d t = _mm256_mul_pd(xc, broadcast(kExpInverseStep));
  const __m256d s = _mm256_add_pd(t, broadcast(kShifter));
  const __m256d n = _mm256_sub_pd(s, broadcast(kShifter));
  const __m256i sBits = _mm256_castpd_si256(s);
  const __m256i j = _mm256_and_si256(sBits, broadcastBits(127));
  const __m256d r = _mm256_sub_pd(_mm256_sub_pd(xc, _mm256_mul_pd(n, broadcast(kExpStepHigh))),
                                  _mm256_mul_pd(n, broadcast(kExpStepLow)));
  __m256d poly = _mm256_add_pd(broadcast(kExpC4), _mm256_mul_pd(r, broadcast(kExpC5)));
  poly = _mm256_add_pd(broadcast(kExpC3), _mm256_mul_pd(r, poly));
  poly = _mm256_add_pd(broadcast(0.5), _mm256_mul_pd(r, poly));
  const __m256d p = _mm256_add_pd(r, _mm256_mul_pd(_mm256_mul_pd(r, r), poly));
  // Each lane's pair (T_hi, T_lo) by one 16-byte load, then regrouped: loads are faster than
  // gathers on many processors.
  alignas(32) std::uint64_t lane[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane), j);
  const __m256d pairs02 = _mm256_set_m128d(_mm_loadu_pd(kExpTable + 2 * lane[2]),
                                           _mm_loadu_pd(kExpTable + 2 * lane[0]));
  const __m256d pairs13 = _mm256_set_m128d(_mm_loadu_pd(kExpTable + 2 * lane[3]),
                                           _mm_loadu_pd(kExpTable + 2 * lane[1]));
  const __m256d high = _mm256_unpacklo_pd(pairs02, pairs13);
  const __m256d low = _mm256_unpackhi_pd(pairs02, pairs13);
  const __m256d y = _mm256_add_pd(high, _mm256_add_pd(low, _mm256_mul_pd(high, p)));
  const __m256i a = _mm256_add_epi64(
      _mm256_sub_epi64(_mm256_srli_epi64(sBits, 7), broadcastBits(kShifterBits >> 7)),
      broadcastBits(2048));
  const __m256i a1 = _mm256_srli_epi64(a, 1);
  const __m256i one = broadcastBits(1);
  const __m256d scale1 = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_sub_epi64(a1, one), 52));
  const __m256d scale2 = _mm256_castsi256_pd(
      _mm256_slli_epi64(_mm256_sub_epi64(_mm256_sub_epi64(a, a1), one), 52));
  const __m256d result = _mm256_mul_pd(_mm256_mul_pd(y, scale1), scale2);
  const __m256d isNaN = _mm256_cmp_pd(x, x, _CMP_UNORD_Q);
  return _mm256_blendv_pd(result, _mm256_add_pd(x, x), isNaN);
}

MIXFIT_AVX2 inline __m256d logLanes(__m256d x) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d infinity = broadcast(std::numeric_limits<double>::infinity());
  const __m256d isNaN = _mm256_cmp_pd(x, x, _CMP_UNORD_Q);
  const __m256d isZero = _mm256_cmp_pd(x, zero, _CMP_EQ_OQ);
  const __m256d isNegative = _mm256_cmp_pd(x, zero, _CMP_LT_OQ);
  const __m256d isInfinite = _mm256_cmp_pd(x, infinity, _CMP_EQ_OQ);
  const __m256d special =
      _mm256_or_pd(_mm256_or_pd(isNaN, isZero), _mm256_or_pd(isNegative, isInfinite));
  // Special lanes run the finite path on 1 (their result is replaced below).
  const __m256d finite = _mm256_blendv_pd(x, broadcast(1.0), special);
  const __m256d subnormal = _mm256_cmp_pd(finite, broadcast(kSmallestNormal), _CMP_LT_OQ);
  const __m256d xs =
      _mm256_blendv_pd(finite, _mm256_mul_pd(finite, broadcast(kTwoTo52)), subnormal);
  const __m256d adjust =
      _mm256_blendv_pd(broadcast(kTwoTo52 + 1023.0), broadcast(kTwoTo52 + 1075.0), subnormal);
  const __m256i bits = _mm256_castpd_si256(xs);
  const __m256d k = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(broadcastBits(kExponentBias52), _mm256_srli_epi64(bits, 52))),
      adjust);
  const __m256i mBits = _mm256_or_si256(_mm256_and_si256(bits, broadcastBits(kFractionMask)),
                                        broadcastBits(kOneBits));
  const __m256i j = _mm256_srli_epi64(
      _mm256_add_epi64(_mm256_and_si256(_mm256_srli_epi64(mBits, 43), broadcastBits(511)),
                       broadcastBits(1)),
      1);
  // Each lane's table row (c, L_hi, L_lo, 0) by one 32-byte load, then transposed.
  alignas(32) std::uint64_t lane[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane), j);
  const __m256d row0 = _mm256_load_pd(kLogTable + 4 * lane[0]);
  const __m256d row1 = _mm256_load_pd(kLogTable + 4 * lane[1]);
  const __m256d row2 = _mm256_load_pd(kLogTable + 4 * lane[2]);
  const __m256d row3 = _mm256_load_pd(kLogTable + 4 * lane[3]);
  const __m256d even01 = _mm256_unpacklo_pd(row0, row1);  // c0 c1 | lo0 lo1
  const __m256d odd01 = _mm256_unpackhi_pd(row0, row1);   // hi0 hi1 | 0 0
  const __m256d even23 = _mm256_unpacklo_pd(row2, row3);
  const __m256d odd23 = _mm256_unpackhi_pd(row2, row3);
  const __m256d c = _mm256_permute2f128_pd(even01, even23, 0x20);
  const __m256d tableLow = _mm256_permute2f128_pd(even01, even23, 0x31);
  const __m256d tableHigh = _mm256_permute2f128_pd(odd01, odd23, 0x20);
  const __m256d m = _mm256_castsi256_pd(mBits);
  const __m256d mHigh = _mm256_castsi256_pd(_mm256_andnot_si256(broadcastBits(511), mBits));
  const __m256d mLow = _mm256_sub_pd(m, mHigh);
  const __m256d r = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(mHigh, c), broadcast(1.0)),
                                  _mm256_mul_pd(mLow, c));
  __m256d poly = _mm256_add_pd(broadcast(kLogC6), _mm256_mul_pd(r, broadcast(kLogC7)));
  poly = _mm256_add_pd(broadcast(kLogC5), _mm256_mul_pd(r, poly));
  poly = _mm256_add_pd(broadcast(-0.25), _mm256_mul_pd(r, poly));
  poly = _mm256_add_pd(broadcast(kLogC3), _mm256_mul_pd(r, poly));
  poly = _mm256_add_pd(broadcast(-0.5), _mm256_mul_pd(r, poly));
  const __m256d q = _mm256_mul_pd(_mm256_mul_pd(r, r), poly);
  const __m256d hi = _mm256_add_pd(_mm256_mul_pd(k, broadcast(kLn2High)), tableHigh);
  const __m256d lo = _mm256_add_pd(_mm256_mul_pd(k, broadcast(kLn2Low)), tableLow);
  const __m256d sum = _mm256_add_pd(hi, r);
  const __m256d b = _mm256_sub_pd(sum, hi);
  const __m256d error =
      _mm256_add_pd(_mm256_sub_pd(hi, _mm256_sub_pd(sum, b)), _mm256_sub_pd(r, b));
  __m256d result = _mm256_add_pd(sum, _mm256_add_pd(error, _mm256_add_pd(lo, q)));
  // The scalar function's order of special cases: NaN, zero, negative, +inf.
  result = _mm256_blendv_pd(result, infinity, isInfinite);
  result = _mm256_blendv_pd(result, _mm256_castsi256_pd(broadcastBits(kQuietNaNBits)), isNegative);
  result = _mm256_blendv_pd(result, _mm256_sub_pd(zero, infinity), isZero);
  return _mm256_blendv_pd(result, _mm256_add_pd(x, x), isNaN);
}

}  // namespace

MIXFIT_AVX2 void portableExpOfEach(const double* in, double* out, std::size_t count) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) _mm256_storeu_pd(out + i, expLanes(_mm256_loadu_pd(in + i)));
  for (; i < count; ++i) out[i] = portableExp(in[i]);
}

MIXFIT_AVX2 void portableLogOfEach(const double* in, double* out, std::size_t count) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) _mm256_storeu_pd(out + i, logLanes(_mm256_loadu_pd(in + i)));
  for (; i < count; ++i) out[i] = portableLog(in[i]);
}

}  // namespace mixfit::avx2
