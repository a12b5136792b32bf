#pragma once
// The model file in a run: the checks before any file is read, the saving of a fitted mixture
// once training has ended, and the run that scores a test file with a saved mixture instead of
// fitting one (--save-model and --model, app/run_options.hpp). mixfit-mpi uses the same pieces
// on rank 0.

#include <cstdint>
#include <string>

#include "app/run_options.hpp"
#include "app/run_settings.hpp"
#include "io/model_file.hpp"
#include "model/gaussian_mixture.hpp"

namespace mixfit {

// The mixture that scoring uses, exactly as train() leaves it in the record: the means from the
// start of the final iteration, that iteration's variances and weights.
SavedModel modelFromRecord(const GaussianMixture& model, std::uint64_t iterations, double change,
                           const std::string& trainingFile, std::uint64_t trainingRows);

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

// With --save-model: writes the fitted mixture of the record (after a successful train()) to
// the model file, complete or not at all. Throws MixfitError (status 1) when it cannot. Does
// nothing without the option.
void saveTrainedModel(const RunOptions& options, const GaussianMixture& model,
                      const std::string& inputFileName);

// The run of `mixfit --model MODEL testFileName`: reads the model, then the test file with the
// model's dimension, scores it and writes testFileName.out, with the messages, warnings and
// statuses of the test file as in a fitting run. `stage` is set to the message for running out
// of memory. Returns the exit status; throws MixfitError for the faults a run reports so.
int runScoringOnly(GaussianMixture& model, const RunOptions& options,
                   const std::string& testFileName, const RunSettings& settings,
                   std::string& stage);

}  // namespace mixfit
