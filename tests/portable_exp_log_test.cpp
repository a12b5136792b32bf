// The program's own exp and log: their special values, their accuracy over sweeps of the whole
// range and of the ranges the models use (against long double, and within one unit in the last
// place of the C library's), and the same bits from the scalar function and from each array form.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "model/em_row_loops.hpp"
#include "model/portable_exp_log.hpp"

namespace mixfit {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bitsOf(double v) { return std::bit_cast<std::uint64_t>(v); }

// splitmix64: a fixed stream of test inputs.
struct Stream {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }  // [0, 1)
};

// Units in the last place of a double at the exact value `reference` (subnormal spacing below
// the normal range).
long double ulpAt(long double reference) {
  int exponent = 0;
  std::frexp(reference, &exponent);
  long double ulp = std::ldexp(1.0L, exponent - 53);
  const long double smallest = std::ldexp(1.0L, -1074);
  return ulp < smallest ? smallest : ulp;
}

// Normal and subnormal results apart: a subnormal exp is rounded twice (see the header).
struct Accuracy {
  long double worstUlps = 0, worstSubnormalUlps = 0;
  double worstInput = 0;
  std::size_t correctlyRounded = 0, count = 0, subnormalCount = 0;
  long double worstUlpsFromLibrary = 0;
};

// Every input through the scalar function, the baseline form and (where the processor has it)
// the AVX2 form: the same bits; and the accuracy of the scalar results.
template <typename Own, typename Reference, typename Library>
Accuracy measure(const std::vector<double>& inputs, Own own,
                 void (*baselineForm)(const double*, double*, std::size_t),
                 void (*avx2Form)(const double*, double*, std::size_t), Reference reference,
                 Library library) {
  std::vector<double> scalar(inputs.size()), baselineOut(inputs.size()), avx2Out(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) scalar[i] = own(inputs[i]);
  baselineForm(inputs.data(), baselineOut.data(), inputs.size());
  const bool haveAvx2 = rowLoopSetAvailable(RowLoopSet::avx2);
  if (haveAvx2) avx2Form(inputs.data(), avx2Out.data(), inputs.size());
  Accuracy accuracy;
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (bitsOf(baselineOut[i]) != bitsOf(scalar[i]) ||
        (haveAvx2 && bitsOf(avx2Out[i]) != bitsOf(scalar[i]))) {
      if (++mismatches <= 5) {
        ADD_FAILURE() << "input " << std::hexfloat << inputs[i] << ": scalar " << scalar[i]
                      << ", baseline " << baselineOut[i] << ", avx2 " << avx2Out[i];
      }
    }
    const long double exact = reference(static_cast<long double>(inputs[i]));
    const double rounded = static_cast<double>(exact);
    const bool subnormal = std::fabs(exact) < std::ldexp(1.0L, -1022) && exact != 0;
    if (subnormal) {
      ++accuracy.subnormalCount;
    } else {
      ++accuracy.count;
    }
    if (bitsOf(scalar[i]) == bitsOf(rounded)) {
      if (!subnormal) ++accuracy.correctlyRounded;
      continue;
    }
    const long double ulps =
        std::fabs(static_cast<long double>(scalar[i]) - exact) / ulpAt(exact);
    if (subnormal) {
      if (!(ulps <= accuracy.worstSubnormalUlps)) accuracy.worstSubnormalUlps = ulps;
    } else if (!(ulps <= accuracy.worstUlps)) {
      accuracy.worstUlps = ulps;
      accuracy.worstInput = inputs[i];
    }
    const double fromLibrary = library(inputs[i]);
    const long double fromLibraryUlps =
        std::fabs(static_cast<long double>(scalar[i]) - static_cast<long double>(fromLibrary)) /
        ulpAt(static_cast<long double>(fromLibrary));
    if (!(fromLibraryUlps <= accuracy.worstUlpsFromLibrary)) {
      accuracy.worstUlpsFromLibrary = fromLibraryUlps;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  return accuracy;
}

void report(const char* what, const Accuracy& a) {
  std::printf("%s: %zu normal results, worst %.4Lf ulp (at %a), %.4f%% correctly rounded; "
              "%zu subnormal results, worst %.4Lf ulp; worst %.4Lf ulp from the C library\n",
              what, a.count, a.worstUlps, a.worstInput,
              100.0 * static_cast<double>(a.correctlyRounded) / static_cast<double>(a.count),
              a.subnormalCount, a.worstSubnormalUlps, a.worstUlpsFromLibrary);
}

// The bounds the header states, and the share that must round correctly.
constexpr long double kMaxUlps = 0.52L;
constexpr long double kMaxSubnormalUlps = 0.76L;
constexpr double kMinCorrectlyRounded = 0.999;

void expectAccurate(const char* what, const Accuracy& a) {
  report(what, a);
  EXPECT_LT(a.worstUlps, kMaxUlps) << what << " at " << std::hexfloat << a.worstInput;
  EXPECT_LT(a.worstSubnormalUlps, kMaxSubnormalUlps) << what;
  EXPECT_LE(a.worstUlpsFromLibrary, 1.0L) << what;
  EXPECT_GE(static_cast<double>(a.correctlyRounded) / static_cast<double>(a.count),
            kMinCorrectlyRounded)
      << what;
}

Accuracy measureExp(const std::vector<double>& inputs) {
  return measure(
      inputs, [](double x) { return portableExp(x); }, &baseline::portableExpOfEach,
      &avx2::portableExpOfEach, [](long double x) { return std::exp(x); },
      [](double x) { return std::exp(x); });
}

Accuracy measureLog(const std::vector<double>& inputs) {
  return measure(
      inputs, [](double x) { return portableLog(x); }, &baseline::portableLogOfEach,
      &avx2::portableLogOfEach, [](long double x) { return std::log(x); },
      [](double x) { return std::log(x); });
}

std::vector<double> evenlySpaced(double low, double high, std::size_t count) {
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = low + (high - low) * (static_cast<double>(i) / static_cast<double>(count - 1));
  }
  return values;
}

TEST(PortableExpLog, ExpSpecialValues) {
  const double smallestSubnormal = std::numeric_limits<double>::denorm_min();
  struct Case { double x, expected; };
  const Case cases[] = {
      {0.0, 1.0}, {-0.0, 1.0}, {-kInf, 0.0}, {kInf, kInf}, {-746.0, 0.0}, {-1e300, 0.0},
      {-745.2, 0.0}, {-745.1, smallestSubnormal}, {710.0, kInf}, {709.79, kInf}, {1e300, kInf},
      {0x1p-1074, 1.0}, {-0x1p-60, 1.0}, {0x1p-54, 1.0}, {-0x1p-54, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bitsOf(portableExp(c.x)), bitsOf(c.expected)) << std::hexfloat << c.x;
  }
  EXPECT_TRUE(std::isnan(portableExp(kQuietNaN)));
  // A signalling NaN comes back quiet, its payload kept: x + x, in every form.
  const double signalling = std::bit_cast<double>(std::uint64_t{0x7ff0000000000123});
  EXPECT_EQ(bitsOf(portableExp(signalling)), std::uint64_t{0x7ff8000000000123});
  // The clamp leaves no jump: just above -746 the results are already 0.
  EXPECT_EQ(portableExp(std::nextafter(-746.0, 0.0)), 0.0);
}

TEST(PortableExpLog, LogSpecialValues) {
  struct Case { double x, expected; };
  const Case cases[] = {
      {1.0, 0.0}, {0.0, -kInf}, {-0.0, -kInf}, {kInf, kInf},
      // ln 2 = 0x1.62e42fefa39ef357...p-1, rounded; its multiples at the ends of the range.
      {2.0, 0x1.62e42fefa39efp-1}, {0.5, -0x1.62e42fefa39efp-1},
      {0x1p-1074, -0x1.74385446d71c3p+9}, {0x1p-1022, -0x1.6232bdd7abcd2p+9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bitsOf(portableLog(c.x)), bitsOf(c.expected)) << std::hexfloat << c.x;
  }
  for (double negative : {-1.0, -0x1p-1074, -kInf, -1e300}) {
    EXPECT_EQ(bitsOf(portableLog(negative)), std::uint64_t{0x7ff8000000000000}) << negative;
  }
  EXPECT_TRUE(std::isnan(portableLog(kQuietNaN)));
  const double signalling = std::bit_cast<double>(std::uint64_t{0x7ff0000000000123});
  EXPECT_EQ(bitsOf(portableLog(signalling)), std::uint64_t{0x7ff8000000000123});
}

// The special values once more through each array form, lanes and tail.
TEST(PortableExpLog, ArrayFormsOfSpecialValues) {
  const std::vector<double> inputs = {
      0.0, -0.0, kInf, -kInf, kQuietNaN, -kQuietNaN, 1.0, -1.0, 0x1p-1074, -0x1p-1074,
      0x1p-1022, 0x1.fffffffffffffp-1023, -746.0, 710.0, -745.13321910194122, 709.782712893384,
      std::bit_cast<double>(std::uint64_t{0x7ff0000000000123}), 1e-300, 1e300};
  measureExp(inputs);
  measureLog(inputs);
}

TEST(PortableExpLog, ExpOverTheRangeTheModelsUse) {
  expectAccurate("exp on [-746, 0]", measureExp(evenlySpaced(-746.0, 0.0, 2000003)));
}

TEST(PortableExpLog, ExpOverTheWholeRange) {
  std::vector<double> inputs = evenlySpaced(0.0, 709.78, 1000003);
  Stream stream{1};
  // Small arguments, evenly in their exponent, both signs.
  for (int i = 0; i < 1000000; ++i) {
    const double magnitude = std::ldexp(1.0 + stream.unit(), -static_cast<int>(stream.next() % 60));
    inputs.push_back(i % 2 ? magnitude : -magnitude);
  }
  // The subnormal results.
  const std::vector<double> subnormal = evenlySpaced(-745.1, -708.4, 500000);
  inputs.insert(inputs.end(), subnormal.begin(), subnormal.end());
  expectAccurate("exp over the whole range", measureExp(inputs));
  // Any bit pattern at all: the forms agree (special values included).
  std::vector<double> patterns(1000000);
  for (double& v : patterns) v = std::bit_cast<double>(stream.next());
  measureExp(patterns);
}

TEST(PortableExpLog, LogOverTheRangeTheModelsUse) {
  // (0, 1e300], evenly in the logarithm, and near 1, where log is smallest.
  std::vector<double> inputs;
  Stream stream{2};
  for (int i = 0; i < 2000000; ++i) inputs.push_back(std::pow(10.0, -320.0 + 620.0 * stream.unit()));
  for (int i = 0; i < 500000; ++i) inputs.push_back(1.0 + (stream.unit() - 0.5) * 0x1p-6);
  for (int i = 0; i < 500000; ++i) inputs.push_back(1.0 + (stream.unit() - 0.5) * 0x1p-30);
  expectAccurate("log on (0, 1e300]", measureLog(inputs));
}

TEST(PortableExpLog, LogOverTheWholeRange) {
  Stream stream{3};
  std::vector<double> inputs(2000000);
  // Every positive finite double is as likely as any other bit pattern below +inf.
  for (double& v : inputs) {
    v = std::bit_cast<double>(stream.next() % std::uint64_t{0x7ff0000000000000});
  }
  expectAccurate("log over every positive double", measureLog(inputs));
  std::vector<double> patterns(1000000);
  for (double& v : patterns) v = std::bit_cast<double>(stream.next());
  measureLog(patterns);
}

// The tables hold what their comments say: 2^(j/128) and -log(c_j) to well past a double, and
// each c_j a multiple of 2^-9 near 1 / (1 + j/256).
TEST(PortableExpLog, Tables) {
  using namespace portable_detail;
  for (int j = 0; j < 128; ++j) {
    const long double exact = std::exp2(static_cast<long double>(j) / 128.0L);
    const long double sum =
        static_cast<long double>(kExpTable[2 * j]) + static_cast<long double>(kExpTable[2 * j + 1]);
    EXPECT_LE(std::fabs(sum - exact), std::ldexp(1.0L, -62)) << j;
    EXPECT_EQ(kExpTable[2 * j], static_cast<double>(exact)) << j;
  }
  for (int j = 0; j <= 256; ++j) {
    const double c = kLogTable[4 * j];
    EXPECT_EQ(c * 512.0, std::nearbyint(512.0 / (1.0 + j / 256.0))) << j;
    EXPECT_EQ(std::fmod(kLogTable[4 * j + 1], 0x1p-42), 0.0) << j;
    const long double exact = -std::log(static_cast<long double>(c));
    const long double sum = static_cast<long double>(kLogTable[4 * j + 1]) +
                            static_cast<long double>(kLogTable[4 * j + 2]);
    EXPECT_LE(std::fabs(sum - exact), std::ldexp(1.0L, -62)) << j;
  }
}

}  // namespace
}  // namespace mixfit
