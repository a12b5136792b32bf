#include "io/delimited_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>

#include "io/number_syntax.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What a column of the file is to the reader.
constexpr int kLabelColumn = -1;
constexpr int kIgnoredColumn = -2;
constexpr int kWeightColumn = -3;

[[noreturn]] void failAt(const std::string& fileName, std::size_t line, const std::string& problem) {
  throw MixfitError(fileName + ":" + std::to_string(line) + ": " + problem, kExitDataError);
}

[[noreturn]] void refuseColumns(const std::string& fileName, const std::string& problem) {
  throw MixfitError(fileName + ": " + problem, kExitUsageError);
}

bool isFieldBlank(char ch, char separator) noexcept {
  return ch == ' ' || (ch == '\t' && separator != '\t');
}

bool isColumnNumber(const std::string& text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return isDigit(ch); });
}

// Reads the field at `p`, which ends at the separator or at `lineEnd`, into `text`, its quotes
// undone. Returns where it ends (the separator or lineEnd), or nullptr with `problem` set for a
// malformed quoted field.
const char* readField(const char* p, const char* lineEnd, char separator, std::string& text,
                      const char*& problem) {
  text.clear();
  if (p < lineEnd && *p == '"') {
    ++p;
    for (;;) {
      const auto* quote =
          static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(lineEnd - p)));
      if (quote == nullptr) {
        problem = "a quoted field is not closed on its line (a line break inside quotes is not "
                  "read)";
        return nullptr;
      }
      text.append(p, quote);
      p = quote + 1;
      if (p < lineEnd && *p == '"') {
        text.push_back('"');
        ++p;
        continue;
      }
      break;
    }
    if (p < lineEnd && *p != separator) {
      problem = "a quoted field goes on after its closing quote";
      return nullptr;
    }
    return p;
  }
  const auto* next =
      static_cast<const char*>(std::memchr(p, separator, static_cast<std::size_t>(lineEnd - p)));
  const char* fieldEnd = next != nullptr ? next : lineEnd;
  text.assign(p, fieldEnd);
  return fieldEnd;
}

// The number that the whole field text holds, spaces around it allowed; false when it holds
// anything else, with `problem` set.
bool fieldNumber(std::string_view text, char separator, double& value, const char*& problem) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && isFieldBlank(*begin, separator)) ++begin;
  while (end > begin && isFieldBlank(end[-1], separator)) --end;
  if (begin == end) {
    problem = "is empty";
    return false;
  }
  const char* stop = nullptr;
  if (scanNumberExtent(begin, end, stop) != ScanOutcome::complete || stop != end) {
    problem = "is not a number";
    return false;
  }
  const Conversion conversion = convertNumber(begin, stop, value);
  if (conversion != Conversion::converted) {
    problem = conversionProblem(conversion);
    return false;
  }
  return true;
}

// The end of the line that starts at `p` (its line feed, or `end`).
const char* lineFeedOrEnd(const char* p, const char* end) noexcept {
  const auto* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  return feed != nullptr ? feed : end;
}

// The line [p, feed) without the carriage return of a CRLF line end.
const char* contentEnd(const char* p, const char* feed) noexcept {
  return feed > p && feed[-1] == '\r' ? feed - 1 : feed;
}

// How the records' columns are read: what each column is, and the names for messages.
struct Columns {
  std::string fileName;
  char separator = ',';
  std::vector<int> roles;  // per column: its value index, kLabelColumn or kIgnoredColumn
  std::vector<std::string> names;  // the header, when there is one
  std::size_t width = 0;

  std::string columnText(std::size_t column) const {
    std::string text = "column " + std::to_string(column + 1);
    if (column < names.size() && !names[column].empty()) {
      text += ' ';
      text += quotedForMessage(names[column]);
    }
    return text;
  }

  [[noreturn]] void failField(std::size_t line, std::size_t column, std::string_view text,
                              const char* problem) const {
    if (std::string_view(problem) == "is empty") failAt(fileName, line, columnText(column) + " is empty");
    failAt(fileName, line, columnText(column) + ": " + quotedForMessage(text) + " " + problem);
  }

  // Reads the record that starts at `line`, file line `lineNumber`, and ends at the next line
  // feed or at `bound`, into out[0 .. width - 1], its label into `labels` and its weight into
  // `weight`, when given. Returns where it ends: its line feed, or `bound`. The usual line, of
  // unquoted numbers, is read in one pass: its end is looked for only when a field needs it.
  const char* readRecord(const char* line, const char* bound, std::size_t lineNumber, double* out,
                         LabelTable* labels, double* weight, std::string& text) const {
    const char* lineEnd = nullptr;  // without the carriage return of a CRLF line end
    auto knownLineEnd = [&] {
      if (lineEnd == nullptr) lineEnd = contentEnd(line, lineFeedOrEnd(line, bound));
      return lineEnd;
    };
    auto atLineEnd = [bound](const char* q) {
      return q == bound || *q == '\n' || (*q == '\r' && (q + 1 == bound || q[1] == '\n'));
    };
    if (atLineEnd(line)) failAt(fileName, lineNumber, "the line is empty");
    const char* p = line;
    const std::size_t columns = roles.size();
    for (std::size_t column = 0; column < columns; ++column) {
      if (column > 0) {
        if (atLineEnd(p)) {
          failAt(fileName, lineNumber,
                 "the line holds " + std::to_string(column) + " fields, the first line " +
                     std::to_string(columns));
        }
        ++p;  // the separator
      }
      const int role = roles[column];
      if (role >= 0 && (atLineEnd(p) || *p != '"')) {
        // The usual field, an unquoted number, is converted where it lies.
        const char* q = p;
        while (q < bound && isFieldBlank(*q, separator)) ++q;
        const char* mantissa = q < bound && (*q == '+' || *q == '-') ? q + 1 : q;
        if (mantissa < bound && (isDigit(*mantissa) || *mantissa == '.')) {
          double value = 0.0;
          // No number runs over a separator or a line end, so the bound may lie past the line.
          auto [numberEnd, error] = std::from_chars(*q == '+' ? q + 1 : q, bound, value);
          bool converted = error == std::errc();
          if (error == std::errc::result_out_of_range) {
            converted = convertNumber(q, numberEnd, value) == Conversion::converted;
          }
          if (converted) {
            const char* after = numberEnd;
            while (after < bound && isFieldBlank(*after, separator)) ++after;
            if (atLineEnd(after) || *after == separator) {
              out[role] = value;
              p = after;
              continue;
            }
          }
        }
      }
      const char* problem = nullptr;
      const char* fieldEnd = readField(p, knownLineEnd(), separator, text, problem);
      if (fieldEnd == nullptr) failAt(fileName, lineNumber, columnText(column) + ": " + problem);
      if (role >= 0) {
        double value = 0.0;
        if (!fieldNumber(text, separator, value, problem)) failField(lineNumber, column, text, problem);
        out[role] = value;
      } else if (role == kLabelColumn && labels != nullptr) {
        labels->append(text);
      } else if (role == kWeightColumn && weight != nullptr) {
        if (!fieldNumber(text, separator, *weight, problem)) failField(lineNumber, column, text, problem);
        if (*weight < 0.0) failField(lineNumber, column, text, "is a negative weight");
      }
      p = fieldEnd;
    }
    if (!atLineEnd(p)) {
      std::size_t fields = columns;
      const char* problem = nullptr;
      while (p != nullptr && p != knownLineEnd()) {
        p = readField(p + 1, knownLineEnd(), separator, text, problem);
        ++fields;
      }
      failAt(fileName, lineNumber,
             "the line holds " + (p == nullptr ? "more than " + std::to_string(columns) :
                                                 std::to_string(fields)) +
                 " fields, the first line " + std::to_string(columns));
    }
    return p == bound || *p == '\n' ? p : p + 1;
  }
};

// The column that `wanted` names: a number from 1, or a header name.
std::size_t resolveColumn(const std::string& wanted, const std::vector<std::string>& names,
                          std::size_t columnCount, const std::string& fileName) {
  if (isColumnNumber(wanted)) {
    const std::size_t number = wanted.size() > 9 ? 0 : std::stoul(wanted);
    if (number < 1 || number > columnCount) {
      refuseColumns(fileName, "there is no column " + wanted + ": the file has " +
                                  std::to_string(columnCount) + " columns");
    }
    return number - 1;
  }
  const auto found = std::find(names.begin(), names.end(), wanted);
  if (found == names.end()) refuseColumns(fileName, "no column is named \"" + wanted + "\"");
  return static_cast<std::size_t>(found - names.begin());
}

}  // namespace

std::vector<std::string> splitDelimitedLine(std::string_view line, char separator,
                                            const std::string& fileName, std::size_t lineNumber) {
  std::vector<std::string> fields;
  const char* p = line.data();
  const char* lineEnd = p + line.size();
  std::string text;
  for (;;) {
    const char* problem = nullptr;
    p = readField(p, lineEnd, separator, text, problem);
    if (p == nullptr) {
      failAt(fileName, lineNumber, "column " + std::to_string(fields.size() + 1) + ": " + problem);
    }
    fields.push_back(text);
    if (p == lineEnd) return fields;
    ++p;
  }
}

DelimitedTable readDelimited(std::string_view bytes, const std::string& fileName,
                             const DelimitedLayout& layout, ThreadPool& pool,
                             std::size_t parallelMinimumBytes) {
  DelimitedTable table;
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  if (begin == end) return table;

  const char* firstFeed = lineFeedOrEnd(begin, end);
  const std::vector<std::string> first = splitDelimitedLine(
      std::string_view(begin, static_cast<std::size_t>(contentEnd(begin, firstFeed) - begin)),
      layout.separator, fileName, 1);
  const std::size_t columnCount = first.size();

  // A label column by name implies the header in a test file; a training file leaves it out of
  // its values only when its header has that name.
  const bool labelNamed = layout.labelColumn && !isColumnNumber(*layout.labelColumn);
  const bool weightNamed = layout.weightColumn && !isColumnNumber(*layout.weightColumn);
  bool named = (labelNamed && layout.keepLabels) || (weightNamed && layout.readWeights);
  for (const std::string& column : layout.columns) named = named || !isColumnNumber(column);
  if (named && layout.header == HeaderChoice::absent) {
    refuseColumns(fileName, "a column given by name needs the header line that --header no "
                            "says the file lacks");
  }

  // The roles by number first: the header, when detected, depends on which fields are values.
  auto assignRoles = [&](const std::vector<std::string>& names) {
    std::vector<int> roles(columnCount, kIgnoredColumn);
    std::optional<std::size_t> label;
    if (layout.labelColumn && layout.keepLabels) {
      label = resolveColumn(*layout.labelColumn, names, columnCount, fileName);
    } else if (labelNamed) {
      const auto found = std::find(names.begin(), names.end(), *layout.labelColumn);
      if (found != names.end()) label = static_cast<std::size_t>(found - names.begin());
    } else if (layout.keepLabels) {
      label = columnCount - 1;
    }
    if (label) roles[*label] = kLabelColumn;
    std::optional<std::size_t> weight;
    if (layout.weightColumn && layout.readWeights) {
      weight = resolveColumn(*layout.weightColumn, names, columnCount, fileName);
    } else if (weightNamed) {
      const auto found = std::find(names.begin(), names.end(), *layout.weightColumn);
      if (found != names.end()) weight = static_cast<std::size_t>(found - names.begin());
    }
    if (weight) {
      if (roles[*weight] == kLabelColumn) {
        refuseColumns(fileName, "column " + *layout.weightColumn + " is the label column; it "
                                "cannot be the weight column too");
      }
      roles[*weight] = kWeightColumn;
    }
    int next = 0;
    if (layout.columns.empty()) {
      for (std::size_t c = 0; c < columnCount; ++c) {
        if (roles[c] == kIgnoredColumn) roles[c] = next++;
      }
    } else {
      for (const std::string& wanted : layout.columns) {
        const std::size_t c = resolveColumn(wanted, names, columnCount, fileName);
        if (roles[c] == kLabelColumn || roles[c] == kWeightColumn) {
          refuseColumns(fileName, "column " + wanted + " is the " +
                                      (roles[c] == kLabelColumn ? "label" : "weight") +
                                      " column; it cannot be a value column too");
        }
        if (roles[c] >= 0) refuseColumns(fileName, "column " + wanted + " is given twice");
        roles[c] = next++;
      }
    }
    return roles;
  };

  bool header = layout.header == HeaderChoice::present || named;
  if (layout.header == HeaderChoice::detect && !header) {
    const std::vector<int> roles = assignRoles({});
    for (std::size_t c = 0; c < columnCount && !header; ++c) {
      double value = 0.0;
      const char* problem = nullptr;
      header = roles[c] >= 0 && !fieldNumber(first[c], layout.separator, value, problem);
    }
  }

  Columns columns;
  columns.fileName = fileName;
  columns.separator = layout.separator;
  if (header) columns.names = first;
  columns.roles = assignRoles(columns.names);
  for (std::size_t c = 0; c < columnCount; ++c) {
    if (columns.roles[c] >= 0) ++columns.width;
  }
  if (columns.width == 0) failAt(fileName, 1, "the file has no value column, only its label");
  if (header) {
    if (columns.roles[0] >= 0 && first[0].empty()) {
      failAt(fileName, 1,
             "the first column has no name, as pandas' to_csv() writes its index: write the "
             "file with index=False, or name the value columns with --columns");
    }
    table.valueNames.resize(columns.width);
    for (std::size_t c = 0; c < columnCount; ++c) {
      if (columns.roles[c] >= 0) table.valueNames[static_cast<std::size_t>(columns.roles[c])] = first[c];
    }
  }
  table.width = columns.width;

  const char* data = header ? (firstFeed == end ? end : firstFeed + 1) : begin;
  const std::size_t firstDataLine = header ? 2 : 1;
  const auto dataBytes = static_cast<std::size_t>(end - data);

  // Parts cut at line ends: every line end ends a record, so the parts read apart.
  // Smaller contents are read by one thread: the threads would cost more than they save.
  const std::size_t parts = dataBytes >= std::max<std::size_t>(parallelMinimumBytes, 1) ? pool.size() : 1;
  std::vector<const char*> cuts(parts + 1, end);
  cuts[0] = data;
  for (std::size_t part = 1; part < parts; ++part) {
    const char* at = std::max(cuts[part - 1], data + dataBytes * part / parts);
    if (at > data && at < end && at[-1] != '\n') {
      at = lineFeedOrEnd(at, end);
      if (at < end) ++at;
    }
    cuts[part] = at;
  }
  std::vector<std::size_t> lines(parts, 0);
  auto countLines = [&](std::size_t part) {
    // Every part but the last ends with a line feed; the last line of the file may lack one.
    // A plain count of the bytes, which the compiler turns into vector compares.
    const char* partBegin = cuts[part];
    const char* partEnd = cuts[part + 1];
    std::size_t count = 0;
    for (const char* p = partBegin; p < partEnd; ++p) count += *p == '\n' ? 1 : 0;
    if (partEnd > partBegin && partEnd[-1] != '\n') ++count;
    lines[part] = count;
  };
  if (parts == 1) {
    countLines(0);
  } else {
    pool.run([&](std::size_t worker) {
      if (worker < parts) countLines(worker);
    });
  }
  std::vector<std::size_t> firstRow(parts + 1, 0);
  for (std::size_t part = 0; part < parts; ++part) firstRow[part + 1] = firstRow[part] + lines[part];
  table.rowCount = firstRow[parts];
  table.values.resizeForOverwrite(table.rowCount * table.width);
  const bool readWeights = layout.readWeights && layout.weightColumn;
  if (readWeights) table.weights.resize(table.rowCount);

  std::vector<LabelTable> labels(parts);
  std::vector<std::exception_ptr> faults(parts);
  const bool keepLabels = layout.keepLabels;
  auto readPart = [&](std::size_t part) {
    try {
      std::string text;
      LabelTable* partLabels = keepLabels ? &labels[part] : nullptr;
      const char* p = cuts[part];
      const char* partEnd = cuts[part + 1];
      std::size_t row = firstRow[part];
      while (p < partEnd) {
        const char* feed = columns.readRecord(p, partEnd, firstDataLine + row,
                                              table.values.data() + row * table.width,
                                              partLabels,
                                              readWeights ? table.weights.data() + row : nullptr,
                                              text);
        ++row;
        p = feed < partEnd ? feed + 1 : feed;
      }
    } catch (...) {
      faults[part] = std::current_exception();
    }
  };
  if (parts == 1) {
    readPart(0);
  } else {
    pool.run([&](std::size_t worker) {
      if (worker < parts) readPart(worker);
    });
  }
  for (const std::exception_ptr& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
  if (keepLabels) {
    table.labels = std::move(labels[0]);
    for (std::size_t part = 1; part < parts; ++part) {
      for (std::size_t j = 0; j < labels[part].size(); ++j) table.labels.append(labels[part][j]);
    }
  }
  return table;
}

}  // namespace mixfit
