#pragma once
// A fitted mixture as the model file holds it and back: the one conversion between the fits of
// the model layer (the default fit's parameters, the FitResult of model/fit_request.hpp) and the
// SavedModel of io/model_file.hpp, for the program and the Python module alike.

#include <cstdint>
#include <string>
#include <vector>

#include "io/model_file.hpp"
#include "model/covariance_policy.hpp"
#include "model/fit_request.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/tables.hpp"

namespace mixfit {

// The record of a fitted mixture: its means (k rows of d), variances and weights, the fit's
// iterations and final change, the training file's name and used rows, and this program's
// version. The fields of a fit of the model options are left at their defaults (recordFit).
SavedModel savedMixture(const RowTable& means, const std::vector<double>& variances,
                        const std::vector<double>& weights, std::uint64_t iterations,
                        double change, const std::string& trainingFile,
                        std::uint64_t trainingRows);

// Sets the fields of a fit of the model options (policyFit and those after it, and the
// iterations) from the request it ran and its result.
void recordFit(SavedModel& saved, const FitRequest& request, const FitResult& result);

// Copies the fields of a fit of the model options (policyFit and those after it, not the
// iterations) from `fit`, a record made by recordFit or read from a file, into `saved`; for the
// tied model `saved`'s k copies of its matrix become one.
void copyFitRecord(SavedModel& saved, const SavedModel& fit);

// The covariance model the record names (shaped for a record of the default fit).
CovarianceKind covarianceOf(const SavedModel& saved);

// The mixture of the record, as the fit left it (the tied model's one matrix once per component).
MixtureParameters parametersOf(const SavedModel& saved);

// Sets `dimension`, `clusterCount`, `means`, `variances` and `weights` of the run's record from
// `saved`, as train() would have left them.
void recordFromModel(const SavedModel& saved, GaussianMixture& model);

}  // namespace mixfit
