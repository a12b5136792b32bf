/*
 * Reads training and test files in whichever input format was chosen and brings them to the same
 * tables in the model. Text goes to the text readers; csv and tsv are loaded whole as bytes,
 * parsed by readDelimited under the layout that InputFormat::layout builds, checked, and then
 * appended. A file that is read gets its rows closed with the end-of-file record, so N records add
 * N + 1 rows, and a test file adds as many labels. In the delimited paths the checks that throw
 * come before the first change to the model.
 */
#include "io/data_formats.hpp"

#include <limits>

#include "io/file_bytes.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

char separatorOf(DataFormat format) { return format == DataFormat::tsv ? '\t' : ','; }

// Appends `count` empty labels.
void appendEmptyLabels(LabelTable& labels, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) labels.append(std::string_view{});
}

// A test file in the text format whose records hold values only: read as the training rows
// are, `dimension` numbers to a record wherever the lines break.
void readUnlabelledText(GaussianMixture& model, const std::string& testFileName,
                        ReadFailure* failure) {
  TextScanner scanner;
  if (!scanner.open(testFileName)) {
    if (failure != nullptr) *failure = {true, false, scanner.openError()};
    printReadMessage();
    return;
  }
  const std::size_t rowLength = model.dimension > 0 ? static_cast<std::size_t>(model.dimension) : 0;
  try {
    DoubleBuffer values;
    readRows(scanner, rowLength, values, nullptr);
    scanner.requireUnchanged(true);
    // Counted before the end-of-file record joins the values; readRows has thrown on a partial
    // record, so the division is exact. With 3 values to a record, 6 numbers give 2 records, then
    // 3 rows and 3 empty labels.
    const std::size_t records = rowLength == 0 ? 0 : values.size() / rowLength;
    appendEndOfFileRecord(rowLength, values, nullptr);
    if (model.testRows.empty()) model.testRows.reset(rowLength);
    model.testRows.appendRows(std::move(values), records + 1);
    appendEmptyLabels(model.testLabels, records + 1);
  } catch (const InputUnreadable& failed) {
    if (failure != nullptr) *failure = {true, true, failed.error};
    printReadMessage();
  } catch (const MixfitError&) {
    scanner.requireUnchanged(false);
    throw;
  }
}

}  // namespace

// The training file keeps its label column named although its labels are dropped, since the reader
// must know which column to leave out of the values. A test file without labels has no such column
// to look for, so the name is cleared.
DelimitedLayout InputFormat::layout(bool testFile) const {
  DelimitedLayout layout;
  layout.separator = separatorOf(format);
  layout.header = header;
  layout.columns = columns;
  layout.labelColumn = labelColumn;
  layout.keepLabels = testFile && labels;
  layout.weightColumn = weightColumn;
  layout.readWeights = !testFile;
  if (testFile && !labels) layout.labelColumn.reset();
  return layout;
}

void readTrainingData(GaussianMixture& model, const std::string& inputFileName,
                      const InputFormat& format, ThreadPool& pool, TrainingFileFacts& facts,
                      std::vector<std::string>& names, std::vector<double>* weights) {
  if (!format.delimited()) {
    readTrainingFile(model, inputFileName, pool, &facts);
    return;
  }
  facts = {};
  FileBytes bytes;
  int error = 0;
  bool opened = false;
  if (!bytes.read(inputFileName, pool, error, opened)) {
    facts.failure = {true, opened, error};
    // As the text reader, which looks at the file twice.
    printReadMessage();
    printReadMessage();
    return;
  }
  facts.regular = true;
  DelimitedTable table = readDelimited(bytes.view(), inputFileName, format.layout(false), pool);
  requireTwoTrainingRows(inputFileName, table.rowCount);
  // Checked before the cast below: a larger width would not fit the 32-bit dimension.
  if (table.width > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw MixfitError(inputFileName + ":1: the first line holds too many columns", kExitDataError);
  }
  appendEndOfFileRecord(table.width, table.values, nullptr);
  model.dimension = static_cast<std::int32_t>(table.width);
  if (model.trainRows.empty()) model.trainRows.reset(table.width);
  model.trainRows.appendRows(std::move(table.values), table.rowCount + 1);
  names = std::move(table.valueNames);
  // The end-of-file row gets no weight: 5 records leave 6 rows in the table but 5 weights.
  if (weights != nullptr) *weights = std::move(table.weights);
}

TestLineTally readTestData(GaussianMixture& model, const std::string& testFileName,
                           const InputFormat& format, ThreadPool& pool, ReadFailure* failure,
                           std::vector<std::string>& names) {
  if (!format.delimited()) {
    if (format.labels) return readTestFile(model, testFileName, failure);
    readUnlabelledText(model, testFileName, failure);
    return {};
  }
  FileBytes bytes;
  int error = 0;
  bool opened = false;
  if (!bytes.read(testFileName, pool, error, opened)) {
    if (failure != nullptr) *failure = {true, opened, error};
    printReadMessage();
    return {};
  }
  DelimitedTable table = readDelimited(bytes.view(), testFileName, format.layout(true), pool);
  const std::size_t rowLength = model.dimension > 0 ? static_cast<std::size_t>(model.dimension) : 0;
  // A file without records passes whatever width its header gives; it then adds only the
  // end-of-file record, `rowLength` zeros.
  if (table.rowCount > 0 && table.width != rowLength) {
    throw MixfitError(testFileName + ": the records hold " + std::to_string(table.width) +
                          " values, the mixture " + std::to_string(rowLength),
                      kExitDataError);
  }
  if (table.rowCount == 0) table.values.clear();
  LabelTable* labels = format.labels ? &table.labels : nullptr;
  appendEndOfFileRecord(rowLength, table.values, labels);
  if (model.testRows.empty()) model.testRows.reset(rowLength);
  model.testRows.appendRows(std::move(table.values), table.rowCount + 1);
  // appendEndOfFileRecord has already put the closing label into table.labels, so the loop copies
  // it with the rest; the other branch has to count it in itself.
  if (format.labels) {
    for (std::size_t j = 0; j < table.labels.size(); ++j) model.testLabels.append(table.labels[j]);
  } else {
    appendEmptyLabels(model.testLabels, table.rowCount + 1);
  }
  names = std::move(table.valueNames);
  return {};
}

}  // namespace mixfit
