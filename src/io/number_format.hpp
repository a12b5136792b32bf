#pragma once

#include <cstddef>

namespace mixfit {

// Enough room for any text formatNumber writes ("-1.23457e-308" and the like).
inline constexpr std::size_t kFormattedNumberCapacity = 32;

// Writes `value` rounded to 6 significant digits, as the result file holds it: positional for
// decimal exponents -4 to 5, otherwise d.ddddde+XXX with a three-digit exponent; trailing zeros
// and a bare point removed; "-" for negative values, negative zero included. The rounding is
// that of the exact binary value, ties to even. Infinities are 1.#INF and -1.#INF; the default
// not-a-number of x86 (sign set, only the top fraction bit set) is -1.#IND; any other
// not-a-number is 1.#QNAN, signed like the value. Returns the end of the text; never allocates.
char* formatNumber(double value, char* out) noexcept;

}  // namespace mixfit
