#pragma once

#include <cstddef>

#include "io/text_scanner.hpp"
#include "model/tables.hpp"

namespace mixfit {

// The message a reader prints, followed by an empty line, for a data file that cannot be
// opened or read.
void printReadMessage();

// The row loop of both readers. Reads records of `dimension` numbers from `scanner`, each
// followed by a label when `labels` is given, appending the numbers to `values` (which may
// already hold the first numbers of the file) and the labels to `labels`, until the end of the
// file. Then appends the end-of-file record: `dimension` copies of the last number read (0 when
// there was none) and a copy of the last label read (empty when there was none), which the
// used-row rule leaves out.
//
// Throws MixfitError naming the file and line for a token that is not a number where one is
// expected, and for a last record that lacks numbers or its label.
void readRows(TextScanner& scanner, std::size_t dimension, DoubleBuffer& values,
              LabelTable* labels);

}  // namespace mixfit
