#pragma once
// The model file in mixfit-mpi: rank 0 checks, writes and reads the file, and every rank gets
// the same mixture, so that --save-model and --model mean and write what they do in mixfit
// (app/model_run.hpp).

#include <cstdint>
#include <functional>
#include <string>

#include "app/run_options.hpp"
#include "app/run_settings.hpp"
#include "model/em_kernels.hpp"
#include "model/gaussian_mixture.hpp"
#include "mpi/rank_channel.hpp"

namespace mixfit::mpi {

// Collective. With --save-model: rank 0 writes the fitted mixture of its record (`fit` from
// fitShares, `trainingRows` the used rows of all ranks); every rank throws the same MixfitError
// when that fails. Does nothing without the option.
void saveTrainedModelOnRanks(const RankChannel& channel, const RunOptions& options,
                             const GaussianMixture& model, const std::string& inputFileName,
                             const FitSummary& fit, std::uint64_t trainingRows);

// Collective. The run of `mixfit-mpi --model MODEL testFileName`: rank 0 checks the result's
// name, the settings are agreed by `agreeOnSettings`, rank 0 reads the model and every rank
// takes it; rank 0 reads the test file, all ranks score it, rank 0 writes the result. Messages
// and status are those of mixfit. Returns rank 0's status; throws MixfitError on every rank.
int runScoringOnlyOnRanks(const RankChannel& channel, GaussianMixture& model,
                          const RunOptions& options, const std::string& testFileName,
                          const std::function<RunSettings()>& agreeOnSettings,
                          std::string& stage);

}  // namespace mixfit::mpi
