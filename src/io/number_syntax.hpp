#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace mixfit {

// The grammar of the data files, shared by the sequential scanner (TextScanner) and the chunk
// scanner, so that both split a file into the same tokens and convert them to the same doubles.

// Bytes of a bad token that an error message shows; a longer token is cut and ends in "...".
inline constexpr std::size_t kShownTokenLength = 40;

// Space, tab, line feed, vertical tab, form feed, carriage return.
inline bool isWhitespace(char ch) noexcept { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }
inline bool isDigit(char ch) noexcept { return static_cast<unsigned char>(ch - '0') < 10; }

enum class ScanOutcome { complete, notNumber };

// Finds the end of the number that starts at `begin`: an optional sign, digits with at most one
// point (at least one digit in all), and an exponent (e or E, an optional sign, digits). Stops
// at `end` as if the text ended there. `stop` is where the number, or the malformed text, ends.
inline ScanOutcome scanNumberExtent(const char* begin, const char* end,
                                    const char*& stop) noexcept {
  const char* p = begin;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const char* digits = p;
  while (p < end && isDigit(*p)) ++p;
  std::size_t mantissaDigits = static_cast<std::size_t>(p - digits);
  if (p < end && *p == '.') {
    ++p;
    const char* fraction = p;
    while (p < end && isDigit(*p)) ++p;
    mantissaDigits += static_cast<std::size_t>(p - fraction);
  }
  if (mantissaDigits == 0) {
    stop = p;
    return ScanOutcome::notNumber;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* exponent = p;
    while (p < end && isDigit(*p)) ++p;
    if (p == exponent) {
      stop = p;
      return ScanOutcome::notNumber;
    }
  }
  stop = p;
  return ScanOutcome::complete;
}

// Converts the number at `begin` in one step, when it is of ordinary length: from_chars finds its
// end by the same grammar, apart from three differences checked here (a leading "+", the words
// inf and nan, and an exponent without digits, which from_chars leaves unread while here it
// makes the token malformed). `end` must lie at least kQuickNumberLookahead bytes after `begin`,
// or be the end of the file. False when the quick way cannot decide: the caller then takes
// scanNumberExtent and convertNumber. On true, `value` and `stop` are set, or `malformed` is set
// for an exponent without digits.
inline constexpr std::size_t kQuickNumberLookahead = 512;
inline bool convertQuickly(const char* begin, const char* end, double& value, const char*& stop,
                           bool& malformed) noexcept;

enum class Conversion { converted, notNumber, tooLarge };

// Converts the complete number [begin, stop) that scanNumberExtent found, rounded correctly; one
// that underflows gives the nearest double, sign kept. Allocates only for a number that is out
// of range of from_chars (then strtod decides between underflow and overflow).
Conversion convertNumber(const char* begin, const char* stop, double& value);

// `text` quoted for a message: cut short when longer than kShownTokenLength (ending in "..."),
// bytes that are not printable ASCII written as \xHH, so that the message stays one line.
std::string quotedForMessage(std::string_view text);

// The message part for a bad token: "\"<token>\" <problem>", with the token cut short when long
// and bytes that are not printable ASCII written as \xHH, so that the message stays one line.
// `token` holds the token's bytes (it may be longer than what is shown).
std::string describeBadToken(std::string_view token, const char* problem);

inline bool convertQuickly(const char* begin, const char* end, double& value, const char*& stop,
                           bool& malformed) noexcept {
  malformed = false;
  const char* digits = *begin == '+' ? begin + 1 : begin;
  const char* mantissa = digits < end && *digits == '-' && digits == begin ? digits + 1 : digits;
  if (!(mantissa < end && (isDigit(*mantissa) || *mantissa == '.'))) return false;
  auto [numberEnd, error] = std::from_chars(digits, end, value);
  if (error != std::errc() ||
      numberEnd - begin >= static_cast<std::ptrdiff_t>(kQuickNumberLookahead) - 1) {
    return false;
  }
  if (numberEnd < end && (*numberEnd == 'e' || *numberEnd == 'E')) {
    bool exponentRead = false;
    for (const char* p = mantissa; p < numberEnd; ++p) exponentRead |= (*p == 'e' || *p == 'E');
    malformed = !exponentRead;
  }
  stop = numberEnd;
  return true;
}

inline const char* conversionProblem(Conversion conversion) noexcept {
  return conversion == Conversion::tooLarge ? "is too large for a double" : "is not a number";
}

}  // namespace mixfit
