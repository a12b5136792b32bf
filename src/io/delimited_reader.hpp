#pragma once
// The CSV and TSV reader: records of fields separated by commas or tabs, one record per line, with
// an optional header line. It reads bytes that are already in memory (a whole file, whatever
// gave them), so that any byte source feeds it.
//
// The format as read:
//   - A UTF-8 byte-order mark before the first line is skipped; a line ends at a line feed, and a
//     carriage return just before it belongs to the line end.
//   - Fields follow RFC 4180: a field that starts with a double quote runs to the next lone
//     double quote, a doubled quote inside it standing for one, and separators inside it
//     belonging to it; only the separator or the line end may follow the closing quote. A line
//     end inside quotes is refused, so that every line end ends a record and a file can be cut
//     at any line end for parallel reading.
//   - Every line holds as many fields as the first line; an empty line is refused.
//   - A value field holds one number by the grammar of the text files (io/number_syntax.hpp),
//     converted to the same double to the bit, with spaces around it allowed (and tabs in CSV).
//     Empty fields, NA, nan, inf and every other text are refused, naming the line and column.
//   - The header: present when any value field of the first line is not a number (the label
//     column is not looked at for this), unless it is forced either way; a label column or a
//     value column given by name implies it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

enum class HeaderChoice : std::uint8_t { detect, present, absent };

// How the columns of one file are taken.
struct DelimitedLayout {
  char separator = ',';
  HeaderChoice header = HeaderChoice::detect;
  // The value columns, each a header name or a column number counted from 1 (a text of digits
  // only is a number), in the order given; empty: every column but the label column.
  std::vector<std::string> columns;
  // The label column (a name or a number from 1). Not given: the last column when `keepLabels`,
  // none otherwise.
  std::optional<std::string> labelColumn;
  // The records carry labels that are kept (test files). Without it (training files), a label
  // column given by name is left out of the values when the header has that name, and a number
  // is not looked at.
  bool keepLabels = false;
  // The column of the row weights (a name or a number from 1), left out of the values. With
  // `readWeights` (training files) it must exist and each record's weight, a number of at least
  // 0, is kept; without (test files) a column of that name is left out when the header has it.
  std::optional<std::string> weightColumn;
  bool readWeights = false;
};

struct DelimitedTable {
  std::size_t width = 0;     // values per record
  std::size_t rowCount = 0;  // records (the header not counted)
  DoubleBuffer values;       // rowCount * width values, record after record
  LabelTable labels;         // one per record when keepLabels
  std::vector<double> weights;  // one per record when readWeights
  // The header names of the value columns, in value order; empty when there was no header.
  std::vector<std::string> valueNames;
};

// Reads the records of `bytes`, the whole content of the file `fileName`, cutting them at line
// ends into parts that the workers of `pool` read at the same time; the result is the same at
// every worker count, and so is the error, the first one in file order. Throws MixfitError,
// status 1, "<file>:<line>: <problem>" (column numbers from 1, with the header name when there
// is one) for a malformed record, and status 2 for columns that name no column of the file.
// Contents of fewer than `parallelMinimumBytes` are read by one thread (tests and the fuzzer set
// it low, to cut small contents into parts).
inline constexpr std::size_t kDelimitedParallelMinimumBytes = std::size_t{1} << 20;
DelimitedTable readDelimited(std::string_view bytes, const std::string& fileName,
                             const DelimitedLayout& layout, ThreadPool& pool,
                             std::size_t parallelMinimumBytes = kDelimitedParallelMinimumBytes);

// Splits one line (without its line end) into its fields, quotes undone. Throws MixfitError
// "<file>:<line>: <problem>" for a malformed quoted field. For the header and for tests.
std::vector<std::string> splitDelimitedLine(std::string_view line, char separator,
                                            const std::string& fileName, std::size_t lineNumber);

}  // namespace mixfit
