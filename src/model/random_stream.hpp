#pragma once
// The pseudo-random numbers of the k-means++ start, the same on every machine: xoshiro256**
// seeded by splitmix64.
//
//   splitmix64 (state s): s = s + 0x9e3779b97f4a7c15; z = s;
//     z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9; z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
//     output z ^ (z >> 31)   (all arithmetic modulo 2^64).
//   Seeding: the four state words of xoshiro256** are the first four splitmix64 outputs from
//     the seed, in order s0, s1, s2, s3.
//   xoshiro256** step: output rotl(s1 * 5, 7) * 9; t = s1 << 17; s2 ^= s0; s3 ^= s1; s1 ^= s2;
//     s0 ^= s3; s2 ^= t; s3 = rotl(s3, 45).
//   Uniform double in [0, 1): (output >> 11) * 2^-53, exact.

#include <cstdint>

namespace mixfit {

class RandomStream {
public:
  explicit RandomStream(std::uint64_t seed) noexcept;

  std::uint64_t next() noexcept;
  double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
  std::uint64_t state_[4];
};

}  // namespace mixfit
