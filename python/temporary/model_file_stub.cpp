// TEMPORARY: stands in for src/io/model_file.cpp until that file exists, so that the module links.
// Delete this file (and python/temporary/) once the io library provides the model file; the
// module's CMake code uses the real one as soon as src/io/model_file.cpp is there.
#include "io/model_file.hpp"

#include "model/mixfit_error.hpp"

namespace mixfit {

void writeModelFile(const std::string& path, const SavedModel&) {
  throw MixfitError(path + ": model files are not available in this build", kExitDataError);
}

SavedModel readModelFile(const std::string& path) {
  throw MixfitError(path + ": model files are not available in this build", kExitDataError);
}

}  // namespace mixfit
