#pragma once

#include <cstddef>
#include <string>

#include "io/first_line.hpp"
#include "io/test_line_tally.hpp"
#include "io/text_scanner.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// Why a data file could not be read: the open, or a read of the open file, that failed.
struct ReadFailure {
  bool failed = false;
  bool opened = false;  // the open succeeded and a read failed
  int error = 0;        // the errno of the call that failed
};

// What reading the training file tells of it besides its rows, for the warnings, so that no
// file is looked at again.
struct TrainingFileFacts {
  bool regular = false;  // the name led to a regular file
  // The file's first line (whole: a fault that stops the reading before its end does not cut it
  // short), from which the row length came.
  FirstLine firstLine;
  ReadFailure failure;
};

// Fixes `model.dimension` from the spaces of the file's first line and appends the file's rows
// to `model.trainRows`, the end-of-file row last; a large regular file is read by all the
// workers of `pool`. A file that cannot be opened or read prints the read message twice and
// changes nothing. Throws MixfitError on a malformed file, and on one that holds fewer than 2
// data rows (found before the end-of-file row is built, so that a first line of many spaces
// costs no row of that width). `facts`, when given, receives what the reading found out about
// the file, also when it throws.
void readTrainingFile(GaussianMixture& model, const std::string& inputFileName, ThreadPool& pool,
                      TrainingFileFacts* facts = nullptr);
// The same on the calling thread alone.
void readTrainingFile(GaussianMixture& model, const std::string& inputFileName,
                      TrainingFileFacts* facts = nullptr);

// Appends the test file's records to `model.testRows` and `model.testLabels`, the end-of-file
// record last, and returns how its tokens fell on its lines. A file that cannot be opened or read
// prints the read message once, leaves both empty and tells why in `failure`, when given. Throws
// MixfitError on a malformed file.
TestLineTally readTestFile(GaussianMixture& model, const std::string& testFileName,
                           ReadFailure* failure = nullptr);

// The message a reader prints, followed by an empty line, for a data file that cannot be
// opened or read.
void printReadMessage();

// The row loop of both readers. Reads records of `dimension` numbers from `scanner`, each
// followed by a label when `labels` is given, appending the numbers to `values` (which may
// already hold the first numbers of the file) and the labels to `labels`, until the end of the
// file. The end-of-file record is not appended here: see appendEndOfFileRecord.
//
// With labels, `lines` (when given) tallies how the tokens fall on the file's lines.
//
// Throws MixfitError naming the file and line for a token that is not a number where one is
// expected, and for a last record that lacks numbers or its label.
void readRows(TextScanner& scanner, std::size_t dimension, DoubleBuffer& values,
              LabelTable* labels, TestLineTally* lines = nullptr);

// Appends the end-of-file record that closes every read: `dimension` copies of the last number
// read (0 when there was none) and, when `labels` is given, a copy of the last label read (empty
// when there was none). The used-row rule leaves this record out.
void appendEndOfFileRecord(std::size_t dimension, DoubleBuffer& values, LabelTable* labels);

// Throws the MixfitError "<file>: the fit needs at least 2 data rows, the file holds N" when a
// training file holds fewer than 2 rows before its end-of-file row. The reader checks this
// before it builds that row, so that a first line of many spaces and no number never allocates
// a row of that length.
void requireTwoTrainingRows(const std::string& fileName, std::size_t rowsRead);

}  // namespace mixfit
