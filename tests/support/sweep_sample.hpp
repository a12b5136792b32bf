#pragma once
// The long differential sweeps (many shapes, many seeds, several thread counts) prove bits in the
// release build. Under a sanitizer they run the same code paths about twenty times slower, and
// what a sanitizer finds does not depend on the seed, so there they take every fourth case of
// each shape: the same shapes, thread counts and row-loop sets, fewer seeds.

namespace mixfit::testing_support {

#if defined(MIXFIT_TESTS_SAMPLE_SWEEPS)
inline constexpr int kSweepStride = 4;
#else
inline constexpr int kSweepStride = 1;
#endif

// Whether the sweep runs the case of this repeat (the seeds advance over every repeat either way,
// so the sample's cases are cases of the full sweep).
constexpr bool inSweepSample(int repeat) noexcept { return repeat % kSweepStride == 0; }

}  // namespace mixfit::testing_support
