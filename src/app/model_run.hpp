#pragma once
// The model file in a run (--save-model and --model, app/run_options.hpp): the mixture of the
// record as the file holds it and back, and the checks made before any file is read. The run
// (app/run.hpp) saves and scores with these, once for mixfit and mixfit-mpi alike.

#include <cstdint>
#include <string>

#include "app/run_options.hpp"
#include "io/model_file.hpp"
#include "model/gaussian_mixture.hpp"

namespace mixfit {

// The mixture that scoring uses, exactly as train() leaves it in the record: the means from the
// start of the final iteration, that iteration's variances and weights.
SavedModel modelFromRecord(const GaussianMixture& model, std::uint64_t iterations, double change,
                           const std::string& trainingFile, std::uint64_t trainingRows);

// Copies the fields of the model options' fit (policyFit and after, and the iterations) from
// `fit` into `saved`.
void addPolicyFit(SavedModel& saved, const SavedModel& fit);

// Sets `dimension`, `clusterCount`, `means`, `variances` and `weights` of the record from
// `saved`, as train() would have left them.
void recordFromModel(const SavedModel& saved, GaussianMixture& model);

// With --save-model: throws MixfitError (status 1) when the model file is the training file, the
// test file or the result file, by name or by link, so that a run never writes over its own
// input or writes two outputs to one file. Does nothing without the option.
void refuseModelThatIsAFile(const RunOptions& options, const std::string& inputFileName,
                            const std::string& testFileName);

// With --model: throws MixfitError (status 1) when the result file testFileName.out is the test
// file or the model file, by name or by link.
void refuseResultThatIsTheModel(const std::string& modelFileName, const std::string& testFileName);

}  // namespace mixfit
