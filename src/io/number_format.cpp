#include "io/number_format.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace mixfit {
namespace {

char* copyText(const char* text, char* out) noexcept {
  std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

// Powers of ten 10^0 to 10^308, each the double nearest to it.
struct PowersOfTen {
  double values[309];
  PowersOfTen() noexcept {
    for (int p = 0; p < 309; ++p) values[p] = std::pow(10.0, p);
  }
};
const PowersOfTen kPowersOfTen;

// |value| times 10^power, with a relative error of a few units in the last place.
inline double scaleByPowerOfTen(double magnitude, int power) noexcept {
  if (power >= 0) {
    if (power > 300) return magnitude * kPowersOfTen.values[300] * kPowersOfTen.values[power - 300];
    return magnitude * kPowersOfTen.values[power];
  }
  return magnitude / kPowersOfTen.values[-power];
}

// The six significant digits of a finite, nonzero |value| and its decimal exponent, by scaling
// in double precision. False when the scaled value lies so near a rounding boundary that its
// few units of error could change the result; the caller then rounds exactly.
inline bool roundQuickly(double magnitude, char digits[6], int& exponent) noexcept {
  int binaryExponent = 0;
  std::frexp(magnitude, &binaryExponent);
  int decimal = static_cast<int>(std::floor((binaryExponent - 1) * 0.30102999566398120));
  double scaled = scaleByPowerOfTen(magnitude, 5 - decimal);
  if (scaled < 100000.0) {
    --decimal;
    scaled = scaleByPowerOfTen(magnitude, 5 - decimal);
  } else if (scaled >= 1000000.0) {
    ++decimal;
    scaled = scaleByPowerOfTen(magnitude, 5 - decimal);
  }
  if (!(scaled >= 100000.0 && scaled < 1000000.0)) return false;
  const double whole = std::floor(scaled);
  const double fraction = scaled - whole;
  if (std::fabs(fraction - 0.5) < 1e-6) return false;
  auto rounded = static_cast<std::uint32_t>(whole) + (fraction > 0.5 ? 1u : 0u);
  if (rounded == 1000000u) {
    rounded = 100000u;
    ++decimal;
  }
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + rounded % 10);
    rounded /= 10;
  }
  exponent = decimal;
  return true;
}

// The same result, exactly: to_chars rounds the exact binary value, ties to even.
inline void roundExactly(double magnitude, char digits[6], int& exponent) noexcept {
  char scientific[kFormattedNumberCapacity];
  char* end = std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                            std::chars_format::scientific, 5).ptr;
  // "d.ddddde+XX"
  digits[0] = scientific[0];
  for (int i = 1; i < 6; ++i) digits[i] = scientific[i + 1];
  const char* exponentText = scientific + 8;
  int decimal = 0;
  for (const char* p = exponentText + 1; p < end; ++p) decimal = decimal * 10 + (*p - '0');
  exponent = exponentText[0] == '-' ? -decimal : decimal;
}

}  // namespace

char* formatNumber(double value, char* out) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  if (std::isnan(value)) {
    if (bits == 0xFFF8000000000000ULL) return copyText("-1.#IND", out);
    return copyText(negative ? "-1.#QNAN" : "1.#QNAN", out);
  }
  if (std::isinf(value)) return copyText(negative ? "-1.#INF" : "1.#INF", out);

  char digits[6] = {'0', '0', '0', '0', '0', '0'};
  int exponent = 0;
  const double magnitude = std::fabs(value);
  // The scaled value is off by far less than 1e-6, so the quick rounding is exact unless the
  // value lies that near a halfway point; those values, and zero, take the exact way.
  if (magnitude == 0.0 || !roundQuickly(magnitude, digits, exponent)) {
    roundExactly(magnitude, digits, exponent);
  }

  int significant = 6;
  while (significant > 1 && digits[significant - 1] == '0') --significant;

  if (negative) *out++ = '-';
  if (exponent < -4 || exponent >= 6) {
    *out++ = digits[0];
    if (significant > 1) {
      *out++ = '.';
      for (int i = 1; i < significant; ++i) *out++ = digits[i];
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    int magnitudeOfExponent = exponent < 0 ? -exponent : exponent;
    *out++ = static_cast<char>('0' + magnitudeOfExponent / 100);
    *out++ = static_cast<char>('0' + magnitudeOfExponent / 10 % 10);
    *out++ = static_cast<char>('0' + magnitudeOfExponent % 10);
    return out;
  }
  if (exponent >= 0) {
    for (int i = 0; i <= exponent; ++i) *out++ = digits[i];
    if (significant > exponent + 1) {
      *out++ = '.';
      for (int i = exponent + 1; i < significant; ++i) *out++ = digits[i];
    }
    return out;
  }
  *out++ = '0';
  *out++ = '.';
  for (int i = 0; i < -exponent - 1; ++i) *out++ = '0';
  for (int i = 0; i < significant; ++i) *out++ = digits[i];
  return out;
}

}  // namespace mixfit
