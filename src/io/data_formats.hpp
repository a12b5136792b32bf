#pragma once
// The data files in any of the input formats: the program's own text format (io/data_files.hpp),
// or CSV and TSV with an optional header (io/delimited_reader.hpp). Both give the record the
// same tables: `dimension`, the rows and their end-of-file row, and the test labels.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/data_files.hpp"
#include "io/delimited_reader.hpp"
#include "model/gaussian_mixture.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

enum class DataFormat : std::uint8_t { text, csv, tsv };

struct InputFormat {
  DataFormat format = DataFormat::text;
  HeaderChoice header = HeaderChoice::detect;
  std::vector<std::string> columns;        // value columns (csv, tsv)
  std::optional<std::string> labelColumn;  // the label column (csv, tsv)
  std::optional<std::string> weightColumn;  // the training file's row weights (csv, tsv)
  // Test records carry a label (in text: after the numbers; in csv and tsv: a column). Without,
  // each record's label is empty.
  bool labels = true;

  bool delimited() const noexcept { return format != DataFormat::text; }
  // How a csv or tsv file is read: the test file keeps its labels, the training file leaves a
  // named label column out of its values.
  DelimitedLayout layout(bool testFile) const;
};

// The names of the value columns that the files' headers gave (empty: none had one).
struct ColumnNames {
  std::vector<std::string> training, test;
};

// readTrainingFile (io/data_files.hpp) in `format`, with its contract: the read message and an
// empty table for a file that cannot be opened or read, MixfitError for a malformed one or one
// of fewer than 2 rows. `names` receives the header's value column names and, when given,
// `weights` the weight column's weights (format.weightColumn), one per record.
void readTrainingData(GaussianMixture& model, const std::string& inputFileName,
                      const InputFormat& format, ThreadPool& pool, TrainingFileFacts& facts,
                      std::vector<std::string>& names, std::vector<double>* weights = nullptr);

// readTestFile (io/data_files.hpp) in `format`, with its contract; a csv or tsv test file whose
// records hold another number of values than `model.dimension` is a MixfitError.
TestLineTally readTestData(GaussianMixture& model, const std::string& testFileName,
                           const InputFormat& format, ThreadPool& pool, ReadFailure* failure,
                           std::vector<std::string>& names);

}  // namespace mixfit
