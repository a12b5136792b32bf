#pragma once
// The model file in a run (--save-model and --model, app/run_options.hpp): the checks made
// before any file is read, once for mixfit and mixfit-mpi alike. The conversion of a fit to the
// file and back is io's (io/saved_fit.hpp).

#include <string>

#include "app/run_options.hpp"

namespace mixfit {

// With --save-model: throws MixfitError (status 1) when the model file is the training file, the
// test file or the result file, by name or by link, so that a run never writes over its own
// input or writes two outputs to one file. Does nothing without the option.
void refuseModelThatIsAFile(const RunOptions& options, const std::string& inputFileName,
                            const std::string& testFileName);

// With --model: throws MixfitError (status 1) when the result file testFileName.out is the test
// file or the model file, by name or by link.
void refuseResultThatIsTheModel(const std::string& modelFileName, const std::string& testFileName,
                                const std::string& resultName);

}  // namespace mixfit
