#pragma once

#include <cstddef>
#include <string>

#include "io/result_file.hpp"
#include "model/gaussian_mixture.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// The result file of a test file: `testFileName` + ".out", and "stdin.out" (in the working
// folder) for "-", standard input.
std::string resultFileName(const std::string& testFileName);

// Writes resultFileName(testFileName): one line per used test row of `model` with its values, its
// label and its posteriors (testRows, testLabels, testPosteriors). A large result is formatted
// on the workers of `pool` and written in file order. Throws MixfitError when the file cannot be
// created or written.
void writeResults(const GaussianMixture& model, const std::string& testFileName, ThreadPool& pool);
// The same on the calling thread alone.
void writeResults(const GaussianMixture& model, const std::string& testFileName);

// The writer of both: writes `path` with one line per row j < usedRows of `rows`, its values,
// labels[j] and row j of `posteriors`, each followed by one space. Complete or absent.
void writeResultLines(const std::string& path, const RowTable& rows, std::size_t usedRows,
                      const LabelTable& labels, const RowTable& posteriors, ThreadPool& pool);
// The same into an open result (a file, or standard output).
void writeResultLines(ResultFile& file, const RowTable& rows, std::size_t usedRows,
                      const LabelTable& labels, const RowTable& posteriors, ThreadPool& pool);

}  // namespace mixfit
