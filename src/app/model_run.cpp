/*
 * Throws when the file a run is about to write is also another of its files. Both checks walk a
 * short table of role and file name, ask sameFile about each entry, and stop with MixfitError and
 * kExitDataError at the first match. They only compare names and file identities, so a caller has
 * to run them before it writes the model or the result.
 */
#include "app/model_run.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "io/result_writer.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

// One file by name (the same path once links and dots are resolved, whether or not it exists
// yet) or by identity (a hard link).
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ignored;
  const std::filesystem::path resolvedA = std::filesystem::weakly_canonical(a, ignored);
  const bool namedAlike = !ignored && resolvedA == std::filesystem::weakly_canonical(b, ignored);
  // A failed resolution yields an empty path, and two empty paths compare equal, so the error code
  // of the second call must be clear too.
  if (namedAlike && !ignored) return true;
  struct stat first {};
  struct stat second {};
  // stat fails for a file that does not exist yet, so such a file can match by name only.
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

void refuseModelThatIsAFile(const RunOptions& options, const std::string& inputFileName,
                            const std::string& testFileName) {
  if (!options.saveModelFile) return;
  const std::string& modelFileName = *options.saveModelFile;
  const std::string resultName = resultNameOf(options.data, testFileName);
  const std::pair<const char*, const std::string*> files[] = {
      {"training", &inputFileName}, {"test", &testFileName}, {"result", &resultName}};
  for (const auto& [role, name] : files) {
    // The pointer comparison limits the exemption to the result entry: a training or test file
    // named - is still checked.
    if (name == &resultName && resultName == "-") continue;  // standard output
    if (!sameFile(modelFileName, *name)) continue;
    throw MixfitError(modelFileName + ": the model file is the " + role + " file " + *name +
                          (role == std::string("result")
                               ? "; the run would write both to one file"
                               : "; writing it would destroy that input"),
                      kExitDataError);
  }
}

void refuseResultThatIsTheModel(const std::string& modelFileName,
                                const std::string& testFileName, const std::string& resultName) {
  const std::pair<const char*, const std::string*> inputs[] = {{"model", &modelFileName},
                                                               {"test", &testFileName}};
  for (const auto& [role, name] : inputs) {
    if (!sameFile(resultName, *name)) continue;
    throw MixfitError(resultName + ": the result file is the " + role + " file " + *name +
                          "; writing it would destroy that input",
                      kExitDataError);
  }
}

}  // namespace mixfit
