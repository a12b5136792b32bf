// The text of every number in the result file.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "io/number_format.hpp"
#include "reference_model.hpp"

namespace mixfit {
namespace {

// Checks the text written for a double, character for character, against a table of values and
// expected strings. Finite and special values run through one parameterised test, which holds both
// the formatter and the reference formatter to the same table. The helper here builds its string
// from the start of a local buffer and the end pointer the formatter returns, so no terminator is
// needed. Separate tests cover a not-a-number produced by run-time arithmetic and the room that
// long texts take.
std::string formatted(double value) {
  char text[kFormattedNumberCapacity];
  return {text, formatNumber(value, text)};
}

struct FormatCase {
  double value;
  const char* text;
};

// GoogleTest finds this overload by argument-dependent lookup and names a failing case by its
// expected text; without it the struct would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.text; }

class NumberFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NumberFormat, WritesSixSignificantDigitsAndAThreeDigitExponent) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(formatted(c.value), c.text);
  // The reference formatter agrees with the table too.
  EXPECT_EQ(reference::formatNumber(c.value), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    FiniteValues, NumberFormat,
    ::testing::Values(FormatCase{2.0, "2"}, FormatCase{0.5, "0.5"}, FormatCase{-0.25, "-0.25"},
                      FormatCase{1.0 / 3.0, "0.333333"}, FormatCase{2.0 / 3.0, "0.666667"},
                      FormatCase{std::nextafter(1.0, 0.0), "1"}, FormatCase{123456.7, "123457"},
                      FormatCase{1234567.0, "1.23457e+006"}, FormatCase{1000000.0, "1e+006"},
                      FormatCase{0.0001, "0.0001"}, FormatCase{0.00012345678, "0.000123457"},
                      FormatCase{1e-5, "1e-005"}, FormatCase{1e-10, "1e-010"},
                      FormatCase{1e20, "1e+020"}, FormatCase{2.5e-300, "2.5e-300"},
                      FormatCase{0.0, "0"}, FormatCase{-0.0, "-0"},
                      // A value that rounds up to the next power of ten takes its exponent.
                      FormatCase{999999.7, "1e+006"}, FormatCase{999999.4, "999999"},
                      FormatCase{0.000099999996, "0.0001"}, FormatCase{0.0000999994, "9.99994e-005"},
                      // Exact ties at the sixth digit round the binary value to even.
                      FormatCase{1234565.0, "1.23456e+006"}, FormatCase{100000.5, "100000"},
                      FormatCase{1234575.0, "1.23458e+006"}, FormatCase{100001.5, "100002"},
                      // Values written from the stored doubles.
                      FormatCase{3.14159265, "3.14159"}, FormatCase{1e-7, "1e-007"},
                      FormatCase{3.5e-12, "3.5e-012"}, FormatCase{1.5, "1.5"},
                      FormatCase{-123456.0, "-123456"}, FormatCase{100.0, "100"},
                      FormatCase{DBL_MAX, "1.79769e+308"}, FormatCase{-DBL_MIN, "-2.22507e-308"},
                      FormatCase{std::numeric_limits<double>::denorm_min(), "4.94066e-324"},
                      FormatCase{-1e-300, "-1e-300"}));

// Bit patterns fix the sign and fraction exactly. Only 0xFFF8000000000000 gives IND: clearing its
// sign or setting one more fraction bit gives QNAN.
INSTANTIATE_TEST_SUITE_P(
    SpecialValues, NumberFormat,
    ::testing::Values(
        FormatCase{HUGE_VAL, "1.#INF"}, FormatCase{-HUGE_VAL, "-1.#INF"},
        // The not-a-number of an invalid operation on x86: sign set, only the top fraction bit.
        FormatCase{std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}), "-1.#IND"},
        FormatCase{std::bit_cast<double>(std::uint64_t{0x7FF8000000000000}), "1.#QNAN"},
        FormatCase{std::bit_cast<double>(std::uint64_t{0xFFF8000000000001}), "-1.#QNAN"},
        FormatCase{std::bit_cast<double>(std::uint64_t{0x7FF8000000000001}), "1.#QNAN"},
        FormatCase{std::bit_cast<double>(std::uint64_t{0xFFFC000000000000}), "-1.#QNAN"}));

TEST(NumberFormatSpecial, TheNotANumberOfZeroTimesInfinityIsIND) {
  // Volatile keeps the compiler from folding the arithmetic, so the processor itself makes the
  // not-a-number and its sign bit.
  volatile double zero = 0.0;
  volatile double infinity = HUGE_VAL;
  EXPECT_EQ(formatted(zero * infinity), "-1.#IND");
  EXPECT_EQ(formatted(infinity - infinity), "-1.#IND");
}

TEST(NumberFormatSpecial, TheLongestTextsFitTheBuffer) {
  for (double value : {-1.2345678e-308, -DBL_MAX, -std::numeric_limits<double>::denorm_min(),
                       -0.000123456789}) {
    // The eight extra characters take an overrun without leaving the array. "-1.23457e-308" needs
    // 13 characters.
    char text[kFormattedNumberCapacity + 8];
    std::fill(std::begin(text), std::end(text), '#');
    const char* end = formatNumber(value, text);
    EXPECT_LE(end - text, static_cast<long>(kFormattedNumberCapacity)) << formatted(value);
    // Finite texts contain no '#', so a changed mark reveals a write just past the capacity, even
    // one the returned end does not count.
    EXPECT_EQ(text[kFormattedNumberCapacity], '#');
  }
}

}  // namespace
}  // namespace mixfit
