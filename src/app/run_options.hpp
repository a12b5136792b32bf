#pragma once
// The leading options of mixfit and mixfit-mpi, before the positional arguments:
//
//   --save-model FILE   after a successful fit, save the fitted mixture to FILE
//   --model FILE        score testFileName with the mixture saved in FILE instead of fitting
//   --weights FILE      one frequency weight per used training row (app/run.cpp, io/row_weights.hpp);
//                       normalised models only
//   --                  ends the options
// and the model options of app/model_options.hpp and the data options of app/data_options.hpp,
// in any order among them.
//
// An argument that begins with "--" is read as an option only in front of the positional
// arguments. Without any of these, the arguments mean what they always meant: --help, -h and
// --version alone, the usage block for one or two arguments, and a run for three or more
// (whatever the first one looks like when there are only one or two).

#include <optional>
#include <string>

#include "app/data_options.hpp"

namespace mixfit {

struct ModelOptions;

struct RunOptions {
  std::optional<std::string> saveModelFile;  // --save-model FILE
  std::optional<std::string> modelFile;      // --model FILE
  std::optional<std::string> weightsFile;    // --weights FILE
  DataOptions data;                          // how the files are read and the result written
  // The arguments the options took, "--" among them: argv[consumed + 1] is the first positional
  // argument.
  int consumed = 0;

  bool any() const noexcept { return consumed > 0; }
};

// Reads the leading options of argv[1..argc-1]: those of the model file and the data options into
// the result, the model options (app/model_options.hpp) into `modelOptions`, in any order. Throws MixfitError with status 2 (a usage
// error) naming the option when it is unknown, lacks its value or is given twice, when --model
// comes with --save-model or with more than the test file, when --model has no test file, and
// when --weights comes with --model or with the shaped model.
// Leaves the count of the positional arguments to the caller otherwise: fewer than three after
// --save-model or "--" get the usage block, as without options.
RunOptions parseRunOptions(int argc, char** argv, ModelOptions& modelOptions);

}  // namespace mixfit
