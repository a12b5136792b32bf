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

}  // namespace

char* formatNumber(double value, char* out) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  if (std::isnan(value)) {
    if (bits == 0xFFF8000000000000ULL) return copyText("-1.#IND", out);
    return copyText(negative ? "-1.#QNAN" : "1.#QNAN", out);
  }
  if (std::isinf(value)) return copyText(negative ? "-1.#INF" : "1.#INF", out);

  // to_chars rounds the exact binary value to six significant digits: "d.ddddde+XX".
  char scientific[kFormattedNumberCapacity];
  char* end = std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value),
                            std::chars_format::scientific, 5).ptr;
  char digits[6] = {scientific[0], scientific[2], scientific[3],
                    scientific[4], scientific[5], scientific[6]};
  const char* exponentText = scientific + 8;  // after "d.ddddde"
  int exponent = 0;
  for (const char* p = exponentText + 1; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (exponentText[0] == '-') exponent = -exponent;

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
    int magnitude = exponent < 0 ? -exponent : exponent;
    *out++ = static_cast<char>('0' + magnitude / 100);
    *out++ = static_cast<char>('0' + magnitude / 10 % 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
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
