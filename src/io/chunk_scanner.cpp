#include "io/chunk_scanner.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <string_view>

#include "io/number_syntax.hpp"
#include "io/read_buffer.hpp"

namespace mixfit {
namespace {

// Per range (so per thread): small beside the table, large enough for few reads.
constexpr std::size_t kBlockSize = std::size_t{256} << 10;

// 1 for whitespace, 0 for any other byte; arithmetic only.
inline unsigned whitespaceFlag(unsigned char byte) noexcept {
  return static_cast<unsigned>(byte == ' ') | static_cast<unsigned>(byte - 9u < 5u);
}

// Adds to `tokens` the token starts among `count` bytes (a byte that is not whitespace after one
// that is; `previousWhitespace` tells of the byte before the first, and is left telling of the
// last) and to `lineFeeds` their line feeds. Sixteen bytes at a time where SSE2 is there, which
// every x86-64 processor has.
void countTokenStarts(const unsigned char* bytes, std::size_t count, unsigned& previousWhitespace,
                      std::uint64_t& tokens, std::uint64_t& lineFeeds) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i four = _mm_set1_epi8(4);
  const __m128i zero = _mm_setzero_si128();
  // Lane 15 of the block before tells whether its last byte was whitespace.
  __m128i before = previousWhitespace != 0 ? _mm_slli_si128(_mm_set1_epi8(-1), 15) : zero;
  // Per-lane counts, at most 255 blocks before they are added up.
  __m128i tokenLanes = zero;
  __m128i lineFeedLanes = zero;
  auto addUp = [&](__m128i lanes) {
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  };
  unsigned blocks = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // Tab to carriage return are the bytes 9 to 13: byte - 9 is at most 4, unsigned.
    const __m128i fromTab = _mm_sub_epi8(block, tab);
    const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(fromTab, four), fromTab);
    const __m128i whitespace = _mm_or_si128(controls, _mm_cmpeq_epi8(block, space));
    const __m128i previous = _mm_or_si128(_mm_slli_si128(whitespace, 1), _mm_srli_si128(before, 15));
    // All ones (-1) in a lane where a token starts, or a line feed is: subtracting counts it.
    tokenLanes = _mm_sub_epi8(tokenLanes, _mm_andnot_si128(whitespace, previous));
    lineFeedLanes = _mm_sub_epi8(lineFeedLanes, _mm_cmpeq_epi8(block, lineFeed));
    before = whitespace;
    if (++blocks == 255) {
      tokens += addUp(tokenLanes);
      lineFeeds += addUp(lineFeedLanes);
      tokenLanes = lineFeedLanes = zero;
      blocks = 0;
    }
  }
  tokens += addUp(tokenLanes);
  lineFeeds += addUp(lineFeedLanes);
  previousWhitespace = static_cast<unsigned>(_mm_movemask_epi8(before)) >> 15;
#endif
  for (; i < count; ++i) {
    const unsigned whitespace = whitespaceFlag(bytes[i]);
    tokens += previousWhitespace & (whitespace ^ 1u);
    lineFeeds += bytes[i] == '\n' ? 1u : 0u;
    previousWhitespace = whitespace;
  }
}

struct Target {
  ChunkPass pass = ChunkPass::count;
  double* values = nullptr;
  std::uint64_t room = 0;
  DoubleBuffer* appended = nullptr;
  std::uint64_t locate = kNoOffset;
};

ChunkScan scan(int descriptor, std::uint64_t begin, std::uint64_t end, const Target& target) {
  ChunkScan result;
  if (begin >= end) return result;
  const bool converting = target.pass != ChunkPass::count;
  try {
    ReadBuffer window(descriptor, ReadBuffer::Reads::positional, kBlockSize,
                      begin > 0 ? begin - 1 : 0);
    std::uint64_t p = begin;
    if (begin > 0) {
      // A range that begins inside a token leaves that token to the range before it.
      if (!window.readMore(begin - 1)) {
        result.endedEarly = end != kNoOffset;
        return result;
      }
      if (!isWhitespace(*window.at(begin - 1))) {
        for (;;) {
          if (p == window.filledEnd() && !window.readMore(p)) break;
          const char* text = window.at(p);
          const char* limit = window.at(window.filledEnd());
          while (text < limit && !isWhitespace(*text)) ++text;
          p = window.filledEnd() - static_cast<std::uint64_t>(limit - text);
          if (text < limit) break;
        }
      }
    }
    // Inside a token (after a number that the next byte continues), the range's end does not
    // stop the scan: the token is the range's to finish.
    bool insideToken = false;
    for (;;) {
      if (!insideToken && p >= end) break;
      if (p >= window.filledEnd() && !window.readMore(p)) {
        result.endedEarly = p < end && end != kNoOffset;
        break;
      }
      if (!insideToken) {
        // Whitespace, counted up to the end of the range only.
        const char* text = window.at(p);
        const char* limit = window.at(std::min(window.filledEnd(), end));
        const char* start = text;
        for (; text < limit && isWhitespace(*text); ++text) {
          if (*text == '\n') ++result.lineFeeds;
        }
        p += static_cast<std::uint64_t>(text - start);
        if (text == limit) continue;
      }

      // A number starts at p. Enough bytes ahead to convert it in place, or all of it.
      if (window.filledEnd() - p < kQuickNumberLookahead) window.readMore(p);
      const char* token = window.at(p);
      const char* filled = window.at(window.filledEnd());
      const bool lastBytes = window.atEndOfFile();
      const char* stop = nullptr;
      Conversion conversion = Conversion::converted;
      double value = 0.0;
      bool malformed = false;
      // The quick conversion serves counting too: from_chars finds the end of a number faster
      // than a byte-by-byte look at the grammar. It leaves numbers out of range to the slow way,
      // so counting still never reports a number too large.
      if ((filled - token >= static_cast<std::ptrdiff_t>(kQuickNumberLookahead) || lastBytes) &&
          convertQuickly(token, filled, value, stop, malformed)) {
        if (malformed) conversion = Conversion::notNumber;
      } else {
        if (scanNumberExtent(token, filled, stop) == ScanOutcome::notNumber) {
          conversion = Conversion::notNumber;
        }
        if (stop == filled && !lastBytes) {
          // The number may go on past the buffer: fill it (it grows when the number fills it)
          // and look again.
          window.readMore(p);
          insideToken = true;
          continue;
        }
        if (conversion == Conversion::converted && converting) {
          conversion = convertNumber(token, stop, value);
        }
      }
      if (conversion != Conversion::converted) {
        // Enough of the token to show it.
        if (window.filledEnd() - p <= kShownTokenLength) window.readMore(p);
        result.fault = ChunkFault::token;
        result.faultOffset = p;
        result.faultLineFeeds = result.lineFeeds;
        result.faultProblem = describeBadToken(
            std::string_view(window.at(p), static_cast<std::size_t>(window.filledEnd() - p)),
            conversionProblem(conversion));
        return result;
      }
      if (result.numberCount == target.locate) {
        result.locatedLineFeeds = result.lineFeeds;
        return result;
      }
      if (target.pass == ChunkPass::store) {
        if (target.appended != nullptr) {
          target.appended->push_back(value);
        } else if (result.numberCount < target.room) {
          target.values[result.numberCount] = value;
        } else {
          result.outgrewRoom = true;
          return result;
        }
      }
      ++result.numberCount;
      p += static_cast<std::uint64_t>(stop - token);
      // The token goes on when the byte after the number is not whitespace; at the end of the
      // buffer, the next look tells.
      if (p < window.filledEnd()) {
        insideToken = !isWhitespace(*window.at(p));
      } else {
        insideToken = !window.atEndOfFile();
        if (insideToken && window.readMore(p)) {
          insideToken = !isWhitespace(*window.at(p));
        } else {
          insideToken = false;
        }
      }
    }
  } catch (const InputUnreadable& failed) {
    result.fault = ChunkFault::unreadable;
    result.faultOffset = failed.offset;
    result.faultError = failed.error;
    result.faultLineFeeds = result.lineFeeds;
  }
  return result;
}

}  // namespace

ChunkScan scanChunk(int descriptor, std::uint64_t begin, std::uint64_t end, ChunkPass pass,
                    double* values, std::uint64_t room) {
  Target target;
  target.pass = pass;
  target.values = values;
  target.room = values != nullptr ? room : 0;
  if (pass == ChunkPass::store && values == nullptr) target.pass = ChunkPass::check;
  return scan(descriptor, begin, end, target);
}

ChunkScan appendChunk(int descriptor, std::uint64_t begin, std::uint64_t end,
                      DoubleBuffer& values) {
  Target target;
  target.pass = ChunkPass::store;
  target.appended = &values;
  return scan(descriptor, begin, end, target);
}

ChunkScan countTokens(int descriptor, std::uint64_t begin, std::uint64_t end) {
  ChunkScan result;
  if (begin >= end) return result;
  try {
    ReadBuffer window(descriptor, ReadBuffer::Reads::positional, kBlockSize,
                      begin > 0 ? begin - 1 : 0);
    // A token starts where a byte that is not whitespace follows whitespace (or the start of
    // the file); a range that begins inside a token leaves it to the range before.
    unsigned previousWhitespace = 1;
    if (begin > 0) {
      if (!window.readMore(begin - 1)) {
        result.endedEarly = end != kNoOffset;
        return result;
      }
      previousWhitespace = isWhitespace(*window.at(begin - 1)) ? 1 : 0;
    }
    std::uint64_t p = begin;
    while (p < end) {
      if (p >= window.filledEnd() && !window.readMore(p)) {
        result.endedEarly = end != kNoOffset;
        break;
      }
      const char* text = window.at(p);
      const char* limit = window.at(std::min(window.filledEnd(), end));
      countTokenStarts(reinterpret_cast<const unsigned char*>(text),
                       static_cast<std::size_t>(limit - text), previousWhitespace,
                       result.numberCount, result.lineFeeds);
      p += static_cast<std::uint64_t>(limit - text);
    }
  } catch (const InputUnreadable& failed) {
    result.fault = ChunkFault::unreadable;
    result.faultOffset = failed.offset;
    result.faultError = failed.error;
  }
  return result;
}

ChunkScan locateNumber(int descriptor, std::uint64_t begin, std::uint64_t end,
                       std::uint64_t index) {
  Target target;
  target.pass = ChunkPass::count;
  target.locate = index;
  return scan(descriptor, begin, end, target);
}

}  // namespace mixfit
