#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/test_line_tally.hpp"
#include "model/gaussian_mixture.hpp"

namespace mixfit {

// Warnings for the person running the program: one line each on standard error, beginning
// "mixfit: warning: ", naming the file and what to do. They never change standard output, the
// result file or the exit status. The training file's first line is looked at again for its
// warning when the file is a regular one; pipes and devices are not, since what they hold can
// be read only once.

// After the read message for a file that could not be opened or read: the system's reason.
void explainUnreadable(const std::string& fileName);

// The first line of the training file holds a tab, two spaces in a row, or a space at its start
// or end, so that its dimension (its spaces plus one) may not be what was meant.
void warnAboutFirstLine(const std::string& inputFileName);

// Two of the starting means (the first clusterCount rows) are identical: such components stay
// equal for the whole fit.
void warnAboutStartingMeans(const std::string& inputFileName, const GaussianMixture& model);

// After training: components whose means ended up under 0.001 standard deviations apart with
// variances within 0.1%, and how many distinct components the fit found.
void warnAboutEqualComponents(const std::string& inputFileName, const GaussianMixture& model);

// A fit still running after this many iterations is worth a word if rounding may be why.
inline constexpr std::size_t kLongFitIterations = 10000;

// A fit still running after `iteration` iterations whose means are so large that one unit in
// their last place, added up, reaches the threshold: rounding alone may keep it from ever
// converging. Says so, with the means' last change, and what to do.
void warnAboutMeansTooLargeToConverge(const std::string& inputFileName,
                                      const GaussianMixture& model, std::size_t iteration,
                                      double change);

// The test file seems to lack its label column: every line holds `dimension` numbers and nothing
// else, or a few records run across lines where the others keep to one line each. `lines` is
// the reader's tally of the file's lines, so the file is not read again (and pipes are judged
// too).
void warnAboutTestLayout(const std::string& testFileName, std::int32_t dimension,
                         const TestLineTally& lines);

}  // namespace mixfit
