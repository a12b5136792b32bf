// The result-file number format, checked against a plain rendering: "%.5e" of the magnitude
// gives the six rounded digits and the decimal exponent, which are then laid out positionally
// or with a three-digit exponent, trailing zeros and a bare point removed. Every 8 bytes of the
// input are one double.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "io/number_format.hpp"

namespace {

void trimFraction(std::string& text) {
  if (text.find('.') == std::string::npos) return;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
}

std::string plainRendering(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = std::signbit(value);
  if (std::isnan(value)) {
    if (bits == 0xFFF8000000000000ULL) return "-1.#IND";
    return negative ? "-1.#QNAN" : "1.#QNAN";
  }
  if (std::isinf(value)) return negative ? "-1.#INF" : "1.#INF";

  char scientific[64];
  std::snprintf(scientific, sizeof scientific, "%.5e", std::fabs(value));
  std::string digits{scientific[0]};
  digits.append(scientific + 2, 5);
  const int exponent = std::atoi(scientific + 8);

  std::string text = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    std::string mantissa = digits.substr(0, 1) + "." + digits.substr(1);
    trimFraction(mantissa);
    char exponentText[16];
    std::snprintf(exponentText, sizeof exponentText, "e%c%03d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    return text + mantissa + exponentText;
  }
  std::string positional;
  if (exponent >= 0) {
    positional = digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
                 digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    positional = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  trimFraction(positional);
  return text + positional;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A buffer of exactly the documented capacity on the heap, so that AddressSanitizer sees any
  // write past it.
  std::unique_ptr<char[]> out(new char[mixfit::kFormattedNumberCapacity]);
  for (std::size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
    double value;
    std::memcpy(&value, data + at, sizeof value);
    char* end = mixfit::formatNumber(value, out.get());
    const auto length = static_cast<std::size_t>(end - out.get());
    FUZZ_CHECK(length > 0 && length < mixfit::kFormattedNumberCapacity,
               "length " + std::to_string(length));
    std::string written(out.get(), length);
    std::string wanted = plainRendering(value);
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.17g", value);
    FUZZ_CHECK(written == wanted, std::string(shown) + " is written \"" + written +
                                      "\", expected \"" + wanted + "\"");
  }
  return 0;
}
