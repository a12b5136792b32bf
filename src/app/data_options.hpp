#pragma once
// The leading options that say how the data files are read and how the result is written:
//   --format text|csv|tsv        the input format of both files (default text: the program's own)
//   --header yes|no              csv/tsv: the first line is (not) a header (default: detected)
//   --columns LIST               csv/tsv: the value columns, names or numbers from 1, by commas
//   --label-column NAME|INDEX    csv/tsv: the label column of the test file (default: the last);
//                                a column of that name or number in the training file is left
//                                out of its values
//   --weight-column NAME|INDEX   csv/tsv: the training file's column of row weights, weighing
//                                the rows as --weights does (app/run.cpp)
//   --no-labels                  test records hold values only, in every format
//   --output FILE                the result file (default testFileName.out); - writes it to
//                                standard output, and then the messages go to standard error
//   --output-format text|csv|tsv|jsonl   the result's format (default text: the program's own)
// Each takes its value as the next argument or after "="; --no-labels takes none. Recognised only
// before the positional arguments, in any order with the other leading options (see
// app/run_options.hpp). Without any of them the run reads and writes as it always did.

#include <optional>
#include <string>
#include <vector>

#include "io/data_formats.hpp"
#include "io/scored_output.hpp"

namespace mixfit {

struct DataOptions {
  InputFormat input;
  std::optional<std::string> output;  // --output; "-" is standard output
  OutputFormat outputFormat = OutputFormat::text;
  std::vector<std::string> named;  // the options given, in order

  bool toStandardOutput() const noexcept { return output && *output == "-"; }
};

// Reads the data option at argv[index] into `options` and returns the index after it; returns
// `index` itself when argv[index] is not a data option. Throws MixfitError with the usage status
// (2), naming the option, for a missing or malformed value and an option given twice.
int takeDataOption(int argc, char** argv, int index, DataOptions& options);

// Throws the usage error naming the option for one that needs --format csv or tsv (--header,
// --columns, --label-column, --weight-column) without it, and for --label-column with
// --no-labels. (--weight-column's checks against the model options are app/run_options.cpp's.)
void checkDataOptions(const DataOptions& options);

// The name of the result: --output, else resultFileName(testFileName) (io/result_writer.hpp).
std::string resultNameOf(const DataOptions& options, const std::string& testFileName);

}  // namespace mixfit
