#pragma once
// The row weights of --weights FILE: one frequency weight per used row of the training file, in
// the text format of the data files (numbers separated by whitespace, one to a line as a rule),
// read by the same exact reader; and the training table without its rows of weight 0.

#include <cstddef>
#include <string>
#include <vector>

#include "model/gaussian_mixture.hpp"

namespace mixfit {

// Reads `rowCount` weights from `weightsFileName` ("-": standard input; compressed files as the
// data files). Throws MixfitError (status 1) naming the file and line for a token that is not a
// number, a weight below 0 (-0 counts as 0) or too large for a double, and for fewer or more
// weights than `rowCount` (the training file `trainingFileName`'s used rows); and naming the file
// when it cannot be opened or read.
std::vector<double> readRowWeights(const std::string& weightsFileName, std::size_t rowCount,
                                   const std::string& trainingFileName);

// Drops the used rows of weight 0 from `model.trainRows` and their weights from `weights`, so
// that the table is the one a file without those rows gives, its end-of-file row repeating the
// last number of the last row kept. Returns the sum of the weights kept, from row 0 up in one
// chain.
double dropRowsOfWeightZero(GaussianMixture& model, std::vector<double>& weights);

}  // namespace mixfit
