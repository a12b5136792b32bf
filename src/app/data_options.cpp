/*
 * Turns leading command-line arguments into a DataOptions record, one option per call, and refuses
 * bad ones with a MixfitError carrying the usage status. takeDataOption hands back the index it
 * was given when the argument is not one of its options, so a caller can walk argv and offer that
 * argument to another reader. Recognised names collect in options.named, which catches repeats and
 * tells checkDataOptions what was given. Rules that span several options wait for
 * checkDataOptions, which has to run after the last takeDataOption call because options may come
 * in any order.
 */
#include "app/data_options.hpp"

#include <algorithm>
#include <string_view>

#include "io/result_writer.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

[[noreturn]] void refuse(const std::string& option, const std::string& problem) {
  throw MixfitError(option + ": " + problem, kExitUsageError);
}

constexpr std::string_view kValueOptions[] = {"--format",       "--header", "--columns",
                                              "--label-column", "--output", "--output-format",
                                              "--weight-column"};

bool given(const DataOptions& options, std::string_view name) {
  return std::find(options.named.begin(), options.named.end(), name) != options.named.end();
}

// The comma-separated names or numbers of --columns; an empty one is refused.
std::vector<std::string> columnList(const std::string& value) {
  std::vector<std::string> columns;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = value.find(',', begin);
    const std::string column =
        value.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    // A trailing comma is caught here too: for "a," the second pass starts at 2, the length of the
    // text, where substr is still valid and gives an empty column.
    if (column.empty()) refuse("--columns", "'" + value + "' holds an empty column name");
    columns.push_back(column);
    if (comma == std::string::npos) return columns;
    begin = comma + 1;
  }
}

}  // namespace

int takeDataOption(int argc, char** argv, int index, DataOptions& options) {
  const std::string argument = argv[index];
  std::string name = argument, value;
  bool inlineValue = false;
  if (const auto equals = argument.find('='); equals != std::string::npos) {
    name = argument.substr(0, equals);
    value = argument.substr(equals + 1);
    inlineValue = true;
  }
  const bool takesValue =
      std::find(std::begin(kValueOptions), std::end(kValueOptions), name) != std::end(kValueOptions);
  if (!takesValue && name != "--no-labels") return index;
  // Compared by name without the value, so "--header=yes --header no" is refused even though the
  // two are written differently.
  if (given(options, name)) refuse(name, "given twice");
  options.named.push_back(name);
  if (!takesValue) {
    if (inlineValue) refuse(name, "takes no value");
    options.input.labels = false;
    return index + 1;
  }
  if (!inlineValue) {
    if (index + 1 >= argc) refuse(name, "needs a value");
    // The next argument is taken whatever it looks like: "--output --header" names a result file
    // "--header".
    value = argv[++index];
  }
  ++index;
  if (name == "--format") {
    if (value == "text") {
      options.input.format = DataFormat::text;
    } else if (value == "csv") {
      options.input.format = DataFormat::csv;
    } else if (value == "tsv") {
      options.input.format = DataFormat::tsv;
    } else {
      refuse(name, "unknown format '" + value + "' (text, csv or tsv)");
    }
  } else if (name == "--header") {
    if (value != "yes" && value != "no") refuse(name, "'" + value + "' is neither yes nor no");
    options.input.header = value == "yes" ? HeaderChoice::present : HeaderChoice::absent;
  } else if (name == "--columns") {
    options.input.columns = columnList(value);
  } else if (name == "--label-column") {
    if (value.empty()) refuse(name, "needs a column name or number");
    options.input.labelColumn = value;
  } else if (name == "--weight-column") {
    if (value.empty()) refuse(name, "needs a column name or number");
    options.input.weightColumn = value;
  } else if (name == "--output") {
    if (value.empty()) refuse(name, "needs a file name, or - for standard output");
    options.output = value;
  } else {
    // Reached by elimination for --output-format: a name added to kValueOptions without a branch
    // of its own would land here and be read as a result format.
    if (value == "text") {
      options.outputFormat = OutputFormat::text;
    } else if (value == "csv") {
      options.outputFormat = OutputFormat::csv;
    } else if (value == "tsv") {
      options.outputFormat = OutputFormat::tsv;
    } else if (value == "jsonl") {
      options.outputFormat = OutputFormat::jsonl;
    } else {
      refuse(name, "unknown format '" + value + "' (text, csv, tsv or jsonl)");
    }
  }
  return index;
}

void checkDataOptions(const DataOptions& options) {
  if (!options.input.delimited()) {
    // Looks at the names given rather than the values in options.input, since the default format
    // is text and --format csv may follow the option that needs it. With several offenders the
    // first in this list is reported, not the first typed.
    for (const char* option : {"--header", "--columns", "--label-column", "--weight-column"}) {
      if (given(options, option)) {
        refuse(option, "needs --format csv or tsv: a text file has no columns by name");
      }
    }
  }
  if (options.input.labelColumn && !options.input.labels) {
    refuse("--label-column", "not with --no-labels, which says the test records have no label");
  }
}

std::string resultNameOf(const DataOptions& options, const std::string& testFileName) {
  return options.output ? *options.output : resultFileName(testFileName);
}

}  // namespace mixfit
