/*
 * Turns the arguments in front of the positional ones into a RunOptions and fills the caller's
 * ModelOptions along the way. A first test decides whether the command line opens with options at
 * all; if not, a default result with consumed at 0 goes back. Otherwise one loop offers each
 * argument to the model options, then to the data options, then to the three options that take a
 * FILE. Rules that join several options are tested only after the loop, because the options may
 * come in any order.
 */
#include "app/run_options.hpp"

#include <string_view>

#include "app/model_options.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

[[noreturn]] void usageError(const std::string& message) {
  throw MixfitError(message, kExitUsageError);
}

bool looksLikeOption(std::string_view argument) {
  return argument.size() >= 2 && argument.substr(0, 2) == "--";
}

}  // namespace

RunOptions parseRunOptions(int argc, char** argv, ModelOptions& modelOptions) {
  RunOptions options;
  if (argc < 2) return options;
  // One or two arguments that open with no option of the program keep their old meaning (the
  // usage block, or --help and --version alone), whatever they look like.
  const std::string_view first = argv[1];
  // The two probes are scratch objects: they let the first argument be tested without writing to
  // the caller's modelOptions or to the result, which the loop below fills from the start again.
  ModelOptions probe;
  DataOptions dataProbe;
  const bool opensWithOption = first == "--save-model" || first == "--model" ||
                               first == "--weights" || first == "--" ||
                               takeModelOption(argc, argv, 1, probe) != 1 ||
                               takeDataOption(argc, argv, 1, dataProbe) != 1;
  // For example, "--foo x" (argc 3) returns the defaults here, while "--foo a b" (argc 4) goes on
  // into the loop and ends as an unknown option.
  if (!opensWithOption && (argc < 4 || !looksLikeOption(first))) return options;

  int at = 1;
  while (at < argc && looksLikeOption(argv[at])) {
    const std::string_view option = argv[at];
    if (option == "--") {
      ++at;
      break;
    }
    // An unchanged index means that the option was not taken; any other is the index to go on
    // from.
    if (const int next = takeModelOption(argc, argv, at, modelOptions); next != at) {
      at = next;
      continue;
    }
    if (const int next = takeDataOption(argc, argv, at, options.data); next != at) {
      at = next;
      continue;
    }
    // The pointer lets the three FILE options share the checks below. The value is taken whatever
    // it looks like, so "--model --weights" names a file "--weights".
    std::optional<std::string>* target = option == "--save-model" ? &options.saveModelFile
                                         : option == "--model"    ? &options.modelFile
                                         : option == "--weights"  ? &options.weightsFile
                                                                  : nullptr;
    if (target == nullptr) usageError("unknown option " + std::string(option));
    if (at + 1 >= argc) usageError("the option " + std::string(option) + " needs a FILE");
    // Tests presence and not content, so an empty FILE argument also counts as given.
    if (target->has_value()) usageError("the option " + std::string(option) + " is given twice");
    *target = argv[at + 1];
    at += 2;
  }
  // With "mixfit --model m.txt test.txt", at ends at 3: consumed is 2, argv[3] is the first
  // positional argument, and positional is 4 - 3 = 1.
  options.consumed = at - 1;
  checkModelOptions(modelOptions);
  checkDataOptions(options.data);
  const int positional = argc - at;
  if (options.weightsFile && options.data.input.weightColumn) {
    usageError("--weights and --weight-column exclude each other: the rows take their weights "
               "from one of them");
  }
  // A run with --model passes this test, whatever modelOptions.covariance holds.
  if (options.data.input.weightColumn && !options.modelFile &&
      modelOptions.covariance == CovarianceKind::shaped) {
    usageError("--weight-column needs a normalised model (--covariance spherical, diagonal, "
               "tied or full): the shaped model's density does not integrate to one, so a "
               "weight would not count a row as seen that often");
  }
  if (options.weightsFile) {
    if (options.modelFile) {
      usageError("--weights weighs the training rows of a fit, and --model fits nothing");
    }
    if (modelOptions.covariance == CovarianceKind::shaped) {
      usageError("--weights needs a normalised model (--covariance spherical, diagonal, tied "
                 "or full): the shaped model's density does not integrate to one, so a weight "
                 "would not count a row as seen that often");
    }
  }
  if (options.modelFile) {
    if (options.saveModelFile) {
      usageError("--save-model and --model exclude each other: a run either fits and saves a "
                 "model or scores with a saved one");
    }
    // Together with the next test this lets exactly one positional argument through.
    if (positional == 0) usageError("--model MODEL needs the testFileName after it");
    if (positional > 1) {
      usageError("--model MODEL takes the testFileName alone, not the training arguments: "
                 "mixfit --model MODEL testFileName");
    }
  }
  return options;
}

}  // namespace mixfit
