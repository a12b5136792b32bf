#pragma once
// What the fuzz targets share: a scratch folder for the files the readers and the writer need,
// a plain reading of the data file grammar to compare the readers with, and a check that stops
// the run with a message when an invariant does not hold.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/tables.hpp"

namespace fuzzing {

[[noreturn]] inline void violated(const char* what, const std::string& detail) {
  std::fprintf(stderr, "invariant violated: %s\n%s\n", what, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                   \
  do {                                                                  \
    if (!(condition)) ::fuzzing::violated(#condition, (detail));        \
  } while (false)

// One folder per process, under $MIXFIT_FUZZ_SCRATCH, else /dev/shm, else /tmp; removed with
// the files in it when the process exits normally.
class ScratchFolder {
public:
  static ScratchFolder& instance() {
    static ScratchFolder folder;
    return folder;
  }

  std::string path(const char* name) {
    std::string full = root_ + "/" + name;
    for (const std::string& known : files_) {
      if (known == full) return full;
    }
    files_.push_back(full);
    return full;
  }

  // Replaces the file `name` with `bytes` and returns its path.
  std::string write(const char* name, std::string_view bytes) {
    std::string full = path(name);
    std::FILE* file = std::fopen(full.c_str(), "wb");
    if (file == nullptr) violated("the scratch file opens", full + ": " + std::strerror(errno));
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
      violated("the scratch file is written", full);
    }
    if (std::fclose(file) != 0) violated("the scratch file closes", full);
    return full;
  }

  static std::optional<std::string> read(const std::string& full) {
    std::FILE* file = std::fopen(full.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::string bytes;
    char block[65536];
    std::size_t count;
    while ((count = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, count);
    std::fclose(file);
    return bytes;
  }

  static void remove(const std::string& full) { ::unlink(full.c_str()); }

private:
  ScratchFolder() {
    const char* base = std::getenv("MIXFIT_FUZZ_SCRATCH");
    std::string parent = base != nullptr && *base != '\0' ? base
                         : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                             : "/tmp";
    std::string pattern = parent + "/mixfit-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      violated("the scratch folder is created", pattern + ": " + std::strerror(errno));
    }
    root_ = name.data();
  }
  ~ScratchFolder() {
    for (const std::string& full : files_) ::unlink(full.c_str());
    ::rmdir(root_.c_str());
  }

  std::string root_;
  std::vector<std::string> files_;
};

// ---------------------------------------------------------------------------------------------
// The data file grammar, read the plain way: the whole file in memory, one character at a time.

inline bool isSpace(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }
inline bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// What a reader should make of a file: the numbers in file order (the end-of-file row
// included), the labels, and for a malformed file the line the error names.
struct Expected {
  std::size_t dimension = 0;
  std::vector<double> values;
  std::vector<std::string> labels;
  bool malformed = false;
  std::size_t errorLine = 0;
};

class PlainReader {
public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  // Skips whitespace; false at the end of the text.
  bool skip() {
    while (at_ < text_.size() && isSpace(text_[at_])) {
      if (text_[at_] == '\n') ++line_;
      ++at_;
    }
    return at_ < text_.size();
  }

  // The number at the current position: optional sign, digits, an optional point and digits
  // (at least one digit in all), then an exponent only when e or E follows, which needs
  // digits. Empty when the text there is not a complete number or overflows a double.
  std::optional<double> number() {
    std::size_t p = at_;
    auto digitsFrom = [&](std::size_t q) {
      while (q < text_.size() && isDigit(text_[q])) ++q;
      return q;
    };
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    std::size_t afterInteger = digitsFrom(p);
    std::size_t digitCount = afterInteger - p;
    p = afterInteger;
    if (p < text_.size() && text_[p] == '.') {
      std::size_t afterFraction = digitsFrom(p + 1);
      digitCount += afterFraction - (p + 1);
      p = afterFraction;
    }
    if (digitCount == 0) return std::nullopt;
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
      std::size_t afterExponent = digitsFrom(q);
      if (afterExponent == q) return std::nullopt;
      p = afterExponent;
    }
    std::string characters(text_.substr(at_, p - at_));
    double value = std::strtod(characters.c_str(), nullptr);
    if (std::isinf(value)) return std::nullopt;
    at_ = p;
    return value;
  }

  std::string label() {
    std::size_t start = at_;
    while (at_ < text_.size() && !isSpace(text_[at_])) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }

  std::size_t line() const { return line_; }

private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
};

inline void appendEndOfFileRecord(Expected& expected, bool withLabel) {
  double last = expected.values.empty() ? 0.0 : expected.values.back();
  expected.values.insert(expected.values.end(), expected.dimension, last);
  if (withLabel) {
    expected.labels.push_back(expected.labels.empty() ? std::string() : expected.labels.back());
  }
}

inline Expected expectTraining(std::string_view text) {
  Expected expected;
  std::string_view firstLine = text.substr(0, text.find('\n'));
  std::size_t spaces = 0;
  for (char ch : firstLine) spaces += ch == ' ';
  expected.dimension = spaces + 1;
  PlainReader reader(text);
  std::size_t rowLine = 1;
  while (reader.skip()) {
    if (expected.values.size() % expected.dimension == 0) rowLine = reader.line();
    std::optional<double> value = reader.number();
    if (!value) {
      expected.malformed = true;
      expected.errorLine = reader.line();
      return expected;
    }
    expected.values.push_back(*value);
  }
  if (expected.values.size() % expected.dimension != 0) {
    expected.malformed = true;
    expected.errorLine = rowLine;
    return expected;
  }
  appendEndOfFileRecord(expected, false);
  return expected;
}

inline Expected expectTest(std::string_view text, std::size_t dimension) {
  Expected expected;
  expected.dimension = dimension;
  PlainReader reader(text);
  while (reader.skip()) {
    std::size_t recordLine = reader.line();
    for (std::size_t i = 0; i < dimension; ++i) {
      if (i > 0 && !reader.skip()) {
        expected.malformed = true;
        expected.errorLine = recordLine;
        return expected;
      }
      std::optional<double> value = reader.number();
      if (!value) {
        expected.malformed = true;
        expected.errorLine = reader.line();
        return expected;
      }
      expected.values.push_back(*value);
    }
    if (!reader.skip()) {
      expected.malformed = true;
      expected.errorLine = recordLine;
      return expected;
    }
    expected.labels.push_back(reader.label());
  }
  appendEndOfFileRecord(expected, true);
  return expected;
}

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The same values in the same order, to the bit.
inline bool sameValues(const double* a, const double* b, std::size_t count) {
  return count == 0 || std::memcmp(a, b, count * sizeof(double)) == 0;
}
inline bool sameTable(const mixfit::RowTable& a, const mixfit::RowTable& b) {
  return a.width() == b.width() && a.rowCount() == b.rowCount() &&
         sameValues(a.data(), b.data(), a.rowCount() * a.width());
}
inline bool sameValues(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && sameValues(a.data(), b.data(), a.size());
}

inline std::string describeValue(std::size_t index, double got, double want) {
  char text[160];
  std::snprintf(text, sizeof text, "value %zu: read %.17g, expected %.17g", index, got, want);
  return text;
}

// Every value of `table` (rows of `dimension`) has the bits of the expected value.
inline void checkRowsMatch(const mixfit::RowTable& table, std::size_t dimension,
                           const std::vector<double>& expected) {
  for (std::size_t j = 0; j < table.rowCount(); ++j) {
    mixfit::DataRow row = table[j];
    FUZZ_CHECK(row.size() == dimension, "row " + std::to_string(j));
    for (std::size_t i = 0; i < dimension; ++i) {
      std::size_t index = j * dimension + i;
      FUZZ_CHECK(sameBits(row[i], expected[index]),
                 describeValue(index, row[i], expected[index]));
    }
  }
}

// An error message as the driver prints it after "Error: ": one line, naming the file and, for
// a reader, the line.
inline void checkReaderMessage(const std::string& message, const std::string& fileName,
                               std::size_t line) {
  FUZZ_CHECK(message.find('\n') == std::string::npos && message.find('\r') == std::string::npos,
             message);
  std::string prefix = fileName + ":" + std::to_string(line) + ": ";
  FUZZ_CHECK(message.compare(0, prefix.size(), prefix) == 0,
             "message \"" + message + "\" should start with \"" + prefix + "\"");
}

}  // namespace fuzzing
