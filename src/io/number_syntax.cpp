#include "io/number_syntax.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace mixfit {

Conversion convertNumber(const char* begin, const char* stop, double& value) {
  // from_chars takes no leading "+"; the grammar allows one.
  const char* digits = *begin == '+' ? begin + 1 : begin;
  double converted = 0.0;
  auto [end, error] = std::from_chars(digits, stop, converted);
  if (error == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow this way; strtod on the same characters
    // tells them apart and gives the correctly rounded zero or subnormal.
    std::string text(begin, stop);
    converted = std::strtod(text.c_str(), nullptr);
    if (std::isinf(converted)) return Conversion::tooLarge;
  } else if (error != std::errc() || end != stop) {
    return Conversion::notNumber;
  }
  value = converted;
  return Conversion::converted;
}

std::string describeBadToken(std::string_view token, const char* problem) {
  std::size_t length = 0;
  while (length < token.size() && length <= kShownTokenLength && !isWhitespace(token[length])) {
    ++length;
  }
  return quotedForMessage(token.substr(0, length)).append(" ").append(problem);
}

std::string quotedForMessage(std::string_view text) {
  const bool cut = text.size() > kShownTokenLength;
  if (cut) text = text.substr(0, kShownTokenLength);
  std::string shown = "\"";
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += ch;
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    }
  }
  if (cut) shown += "...";
  return shown + "\"";
}

}  // namespace mixfit
