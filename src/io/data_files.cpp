#include "io/data_files.hpp"

#include <cstdint>
#include <iostream>
#include <limits>
#include <string>

#include "io/parallel_reading.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

[[noreturn]] void failIncomplete(const TextScanner& scanner, std::size_t recordLine,
                                 const std::string& problem) {
  throw MixfitError(scanner.fileName() + ":" + std::to_string(recordLine) + ": " + problem,
                    kExitDataError);
}

}  // namespace

void printReadMessage() {
  std::cout << "Error reading the input data file!" << std::endl << std::endl;
}

void readRows(TextScanner& scanner, std::size_t dimension, DoubleBuffer& values,
              LabelTable* labels, TestLineTally* lines) {
  if (labels == nullptr) {
    // Training rows: every `dimension` consecutive numbers form a row, wherever lines break.
    // Numbers already in `values` come from the first line.
    std::size_t rowLine = values.size() % dimension == 0 ? scanner.line() : 1;
    while (scanner.skipWhitespace()) {
      if (values.size() % dimension == 0) rowLine = scanner.line();
      values.push_back(scanner.scanNumber());
    }
    std::size_t filled = values.size() % dimension;
    if (filled != 0) {
      failIncomplete(scanner, rowLine,
                     "the last row holds " + std::to_string(filled) + " of " +
                         std::to_string(dimension) + " values");
    }
    return;
  }

  // The line of the token just found and the tokens found on it so far, for `lines`.
  std::size_t tokenLine = 0, tokensOnLine = 0;
  auto countToken = [&] {
    if (lines == nullptr) return;
    if (scanner.line() != tokenLine) {
      if (tokensOnLine != 0) lines->countLine(tokenLine, tokensOnLine);
      tokenLine = scanner.line();
      tokensOnLine = 0;
    }
    ++tokensOnLine;
  };
  // The record before the current one: the line of its numbers (when they all lie on one line
  // that holds nothing else, 0 otherwise) and the line of its label; and the line of the label
  // before it. A record whose numbers fill
  // a line of their own and whose label is the first token of the next line most likely lacks
  // its label: that next line's own tokens then fall one place late, and a label of letters
  // lands where a number is expected.
  std::size_t numbersLine = 0, labelLine = 0, olderLabelLine = 0;
  try {
    for (;;) {
      if (!scanner.skipWhitespace()) break;
      std::size_t recordLine = scanner.line();
      for (std::size_t i = 0; i < dimension; ++i) {
        if (i > 0 && !scanner.skipWhitespace()) {
          failIncomplete(scanner, recordLine,
                         "the last record holds " + std::to_string(i) + " of " +
                             std::to_string(dimension) + " values and no label");
        }
        countToken();
        values.push_back(scanner.scanNumber());
      }
      const std::size_t lastNumberLine = scanner.line();
      if (!scanner.skipWhitespace()) {
        failIncomplete(scanner, recordLine, "the last record has no label");
      }
      countToken();
      labels->append(scanner.scanLabel());
      olderLabelLine = labelLine;
      labelLine = scanner.line();
      numbersLine = recordLine == lastNumberLine && recordLine > olderLabelLine ? recordLine : 0;
    }
  } catch (const MixfitError& error) {
    const std::string message = error.what();
    if (numbersLine != 0 && labelLine == numbersLine + 1 && scanner.line() == labelLine &&
        message.ends_with("is not a number")) {
      throw MixfitError(message + "; the record before, on line " + std::to_string(numbersLine) +
                            ", may lack its label",
                        error.exitStatus());
    }
    throw;
  }
  if (lines != nullptr && tokensOnLine != 0) lines->countLine(tokenLine, tokensOnLine);
}

void appendEndOfFileRecord(std::size_t dimension, DoubleBuffer& values, LabelTable* labels) {
  const double last = values.empty() ? 0.0 : values[values.size() - 1];
  values.reserve(values.size() + dimension);
  for (std::size_t i = 0; i < dimension; ++i) values.push_back(last);
  if (labels == nullptr) return;
  if (labels->empty()) {
    labels->append(std::string_view{});
  } else {
    // No temporary copy, however long the label: std::string::append copies a range of the
    // string's own characters correctly, also when it has to grow.
    labels->append((*labels)[labels->size() - 1]);
  }
}

void requireTwoTrainingRows(const std::string& fileName, std::size_t rowsRead) {
  if (rowsRead >= 2) return;
  throw MixfitError(fileName + ": the fit needs at least 2 data rows, the file holds " +
                        std::to_string(rowsRead),
                    kExitDataError);
}

void readTrainingFile(GaussianMixture& model, const std::string& inputFileName,
                      TrainingFileFacts* facts) {
  ThreadPool oneThread(1);
  readTrainingFile(model, inputFileName, oneThread, facts);
}

void readTrainingFile(GaussianMixture& model, const std::string& inputFileName, ThreadPool& pool,
                      TrainingFileFacts* facts) {
  TrainingFileFacts unasked;
  TrainingFileFacts& found = facts != nullptr ? *facts : unasked;
  found = {};
  RowTable& trainRows = model.trainRows;
  TextScanner scanner;
  if (!scanner.open(inputFileName)) {
    found.failure = {true, false, scanner.openError()};
    // The file is looked at twice, for its row length and for its rows: each look reports.
    printReadMessage();
    printReadMessage();
    return;
  }
  found.regular = scanner.regular();
  bool sequential = false;
  try {
    // A large regular file is read by all the workers of the run; with one worker, and for
    // pipes and devices, the reading below is the only one.
    if (pool.size() > 1 &&
        readTrainingRowsInParallel(scanner.descriptor(), inputFileName, pool, trainRows,
                                   model.dimension, found.firstLine)) {
      scanner.requireUnchanged(false);
      return;
    }
    sequential = true;
    DoubleBuffer values;
    // The numbers of the first line are read while the line comes in; the row length is known
    // once it ends.
    while (scanner.skipWhitespace() && scanner.line() == 1) values.push_back(scanner.scanNumber());
    found.firstLine = scanner.firstLine();
    const std::uint64_t rowLength = found.firstLine.rowLength();
    if (rowLength > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      throw MixfitError(inputFileName + ":1: the first line holds too many spaces", kExitDataError);
    }
    const auto width = static_cast<std::size_t>(rowLength);
    readRows(scanner, width, values, nullptr);
    scanner.requireUnchanged(true);
    std::size_t rowCount = values.size() / width;
    requireTwoTrainingRows(inputFileName, rowCount);
    appendEndOfFileRecord(width, values, nullptr);
    ++rowCount;
    model.dimension = static_cast<std::int32_t>(rowLength);
    if (trainRows.empty()) trainRows.reset(width);
    trainRows.appendRows(std::move(values), rowCount);
  } catch (const InputUnreadable& failed) {
    found.failure = {true, true, failed.error};
    printReadMessage();
    printReadMessage();
  } catch (const MixfitError&) {
    if (sequential) {
      // A fault in the first line stops the reading before the line's end: the rest of the
      // line is still read, for what the warnings say of it, from a regular file (which ends;
      // a pipe or a device may never give a line feed, and is not warned about).
      if (scanner.regular()) scanner.finishFirstLine();
      found.firstLine = scanner.firstLine();
    }
    // A file cut or rewritten while it was read shows as a bad or incomplete row: the change
    // is what is reported.
    scanner.requireUnchanged(false);
    throw;
  }
}

TestLineTally readTestFile(GaussianMixture& model, const std::string& testFileName,
                           ReadFailure* failure) {
  TestLineTally lines;
  TextScanner scanner;
  if (!scanner.open(testFileName)) {
    if (failure != nullptr) *failure = {true, false, scanner.openError()};
    printReadMessage();
    return lines;
  }
  RowTable& testRows = model.testRows;
  LabelTable& testLabels = model.testLabels;
  try {
    const std::size_t rowLength =
        model.dimension > 0 ? static_cast<std::size_t>(model.dimension) : 0;
    DoubleBuffer values;
    LabelTable labels;
    TestLineTally read;
    read.recordTokens = rowLength + 1;
    readRows(scanner, rowLength, values, &labels, &read);
    scanner.requireUnchanged(true);
    lines = read;
    appendEndOfFileRecord(rowLength, values, &labels);
    if (testRows.empty()) testRows.reset(rowLength);
    testRows.appendRows(std::move(values), labels.size());
    if (testLabels.empty()) {
      testLabels = std::move(labels);
    } else {
      for (std::size_t j = 0; j < labels.size(); ++j) testLabels.append(labels[j]);
    }
  } catch (const InputUnreadable& failed) {
    // Whatever was read before the failure is dropped: the tables stay as they were.
    if (failure != nullptr) *failure = {true, true, failed.error};
    printReadMessage();
  } catch (const MixfitError&) {
    scanner.requireUnchanged(false);
    throw;
  }
  return lines;
}

}  // namespace mixfit
