#include "io/model_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "io/result_file.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

// The object keeps its fields in the order they are written, so that a person reads the counts
// before the tables.
using Json = nlohmann::ordered_json;

// The fields of version 1, in the order they are written.
constexpr const char* kFields[] = {"format",      "version",  "dimension",    "clusterCount",
                                   "weights",     "variances", "means",       "iterations",
                                   "change",      "trainingFile", "trainingRows",
                                   "programVersion"};

// Text for a value that the messages show: the same shortest round-trip text the file uses.
std::string shown(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return Json(value).dump();
}

// What makes `model` unfit to be saved or scored with; empty when nothing does. The same rules
// hold for the file written and the file read, so every file written reads back.
std::string problemOf(const SavedModel& model) {
  if (model.dimension < 1) {
    return "the dimension " + std::to_string(model.dimension) + " is not positive";
  }
  if (model.clusterCount < 1) {
    return "the clusterCount " + std::to_string(model.clusterCount) + " is not positive";
  }
  const auto k = static_cast<std::size_t>(model.clusterCount);
  const auto d = static_cast<std::size_t>(model.dimension);
  if (model.weights.size() != k) {
    return "it holds " + std::to_string(model.weights.size()) + " weights for clusterCount " +
           std::to_string(k);
  }
  if (model.variances.size() != k) {
    return "it holds " + std::to_string(model.variances.size()) +
           " variances for clusterCount " + std::to_string(k);
  }
  if (model.means.size() / d != k || model.means.size() % d != 0) {
    return "it holds " + std::to_string(model.means.size()) + " mean values for clusterCount " +
           std::to_string(k) + " and dimension " + std::to_string(d);
  }
  for (std::size_t c = 0; c < k; ++c) {
    const double weight = model.weights[c];
    if (!std::isfinite(weight) || weight < 0) {
      return "the weight of component " + std::to_string(c) + " is not finite and at least 0 (" +
             shown(weight) + ")";
    }
  }
  for (std::size_t c = 0; c < k; ++c) {
    const double variance = model.variances[c];
    if (!std::isfinite(variance) || !(variance > 0)) {
      return "the variance of component " + std::to_string(c) + " is not positive and finite (" +
             shown(variance) + ")";
    }
  }
  for (std::size_t index = 0; index < model.means.size(); ++index) {
    if (!std::isfinite(model.means[index])) {
      return "value " + std::to_string(index % d) + " of the mean of component " +
             std::to_string(index / d) + " is not finite (" + shown(model.means[index]) + ")";
    }
  }
  if (!std::isfinite(model.change) || model.change < 0) {
    return "the change " + shown(model.change) + " is not finite and at least 0";
  }
  return {};
}

std::string dumped(const Json& value) {
  // File names are bytes; a name that is not UTF-8 is kept readable rather than refused.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// Reading.

[[noreturn]] void refuse(const std::string& path, const std::string& what) {
  throw MixfitError(path + ": " + what, kExitDataError);
}

std::string readBytes(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    refuse(path, std::string("cannot read the model file (") + std::strerror(errno) + ")");
  }
  std::string bytes;
  char block[65536];
  for (;;) {
    const ssize_t count = ::read(descriptor, block, sizeof block);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(descriptor);
      refuse(path, std::string("cannot read the model file (") + std::strerror(error) + ")");
    }
    if (count == 0) break;
    bytes.append(block, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return bytes;
}

// The parser's own explanation without its "[json.exception...] parse error " prefix.
std::string syntaxProblem(const nlohmann::json::parse_error& error) {
  std::string_view text = error.what();
  constexpr std::string_view kMarker = "parse error ";
  const std::size_t at = text.find(kMarker);
  if (at != std::string_view::npos) text.remove_prefix(at + kMarker.size());
  return std::string(text);
}

const Json& field(const Json& object, const char* name) { return object.find(name).value(); }

std::int32_t positiveCount(const std::string& path, const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
      (value.is_number_unsigned() &&
       value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) ||
      value.get<std::int64_t>() > INT32_MAX) {
    refuse(path, std::string("\"") + name + "\" is not a whole number from 1 to 2147483647 (" +
                     dumped(value) + ")");
  }
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

std::uint64_t wholeNumber(const std::string& path, const Json& object, const char* name) {
  const Json& value = field(object, name);
  const bool whole = value.is_number_unsigned() ||
                     (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  if (!whole) {
    refuse(path, std::string("\"") + name + "\" is not a whole number of at least 0 (" +
                     dumped(value) + ")");
  }
  return value.get<std::uint64_t>();
}

std::string text(const std::string& path, const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_string()) refuse(path, std::string("\"") + name + "\" is not a string");
  return value.get<std::string>();
}

// The numbers of a JSON array, appended to `values`; `what` names an entry in a message.
void appendNumbers(const std::string& path, const Json& array, const std::string& what,
                   std::vector<double>& values) {
  std::size_t index = 0;
  for (const Json& entry : array) {
    if (!entry.is_number()) {
      refuse(path, what + " " + std::to_string(index) + " is not a number (" + dumped(entry) + ")");
    }
    values.push_back(entry.get<double>());
    ++index;
  }
}

}  // namespace

std::string modelFileText(const SavedModel& model) {
  if (const std::string problem = problemOf(model); !problem.empty()) {
    throw MixfitError("the model cannot be saved: " + problem, kExitDataError);
  }
  // One field a line and one mean a line: readable, and every number is the library's shortest
  // text that reads back to the same double.
  const auto d = static_cast<std::size_t>(model.dimension);
  std::string out = "{\n";
  auto line = [&](const char* name, const std::string& value, bool last = false) {
    out += "  \"";
    out += name;
    out += "\": ";
    out += value;
    out += last ? "\n" : ",\n";
  };
  line("format", dumped(kModelFormatName));
  line("version", dumped(kModelFormatVersion));
  line("dimension", dumped(model.dimension));
  line("clusterCount", dumped(model.clusterCount));
  line("weights", dumped(Json(model.weights)));
  line("variances", dumped(Json(model.variances)));
  std::string means = "[\n";
  for (std::size_t c = 0; c < model.weights.size(); ++c) {
    const std::vector<double> row(model.means.begin() + static_cast<std::ptrdiff_t>(c * d),
                                  model.means.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
    means += "    " + dumped(Json(row)) + (c + 1 < model.weights.size() ? ",\n" : "\n");
  }
  means += "  ]";
  line("means", means);
  line("iterations", dumped(model.iterations));
  line("change", dumped(model.change));
  line("trainingFile", dumped(model.trainingFile));
  line("trainingRows", dumped(model.trainingRows));
  line("programVersion", dumped(model.programVersion), true);
  out += "}\n";
  return out;
}

void writeModelFile(const std::string& path, const SavedModel& model) {
  std::string bytes;
  try {
    bytes = modelFileText(model);
  } catch (const MixfitError& error) {
    refuse(path, error.what());
  }
  try {
    ResultFile file(path);
    file.write(bytes.data(), bytes.size());
    file.commit();
  } catch (const MixfitError& error) {
    // The file is written as a result is; its messages name it for what it is.
    std::string message = error.what();
    constexpr std::string_view kResult = " the result file ";
    if (const std::size_t at = message.find(kResult); at != std::string::npos) {
      message.replace(at, kResult.size(), " the model file ");
    }
    throw MixfitError(message, error.exitStatus());
  }
}

SavedModel parseModelFileText(const std::string& bytes, const std::string& path) {
  // Duplicate fields would otherwise be taken silently, the last one winning.
  std::set<std::string> seen;
  std::string repeated;
  const Json::parser_callback_t watchKeys = [&](int depth, Json::parse_event_t event,
                                                Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && repeated.empty()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) repeated = key;
    }
    return true;
  };
  Json document;
  try {
    document = Json::parse(bytes, watchKeys);
  } catch (const nlohmann::json::parse_error& error) {
    refuse(path, "the model file is not JSON: " + syntaxProblem(error));
  } catch (const nlohmann::json::exception& error) {
    // A number beyond the range of a double (1e999): the parser refuses it rather than making
    // it infinite.
    std::string_view what = error.what();
    if (const std::size_t at = what.find("] "); at != std::string_view::npos) {
      what.remove_prefix(at + 2);
    }
    refuse(path, "the model file holds a number that no double holds (" + std::string(what) +
                     ")");
  }
  if (!document.is_object()) refuse(path, "the model file is not a JSON object");
  if (!repeated.empty()) refuse(path, "the field \"" + repeated + "\" appears twice");

  const auto format = document.find("format");
  if (format == document.end()) refuse(path, "not a mixfit model file (no \"format\" field)");
  if (!format->is_string() || format->get_ref<const std::string&>() != kModelFormatName) {
    refuse(path, "not a mixfit model file (format " + dumped(*format) + ", expected \"" +
                     kModelFormatName + "\")");
  }
  const auto version = document.find("version");
  if (version == document.end()) refuse(path, "misses the field \"version\"");
  if (!version->is_number_integer() || version->get<std::int64_t>() < 1) {
    refuse(path, "the version " + dumped(*version) + " is not a whole number from 1");
  }
  if (version->is_number_unsigned() ? version->get<std::uint64_t>() > kModelFormatVersion
                                    : version->get<std::int64_t>() > kModelFormatVersion) {
    refuse(path, "model file version " + dumped(*version) +
                     " is newer than this program reads (" + std::to_string(kModelFormatVersion) +
                     ")");
  }
  for (const auto& entry : document.items()) {
    bool known = false;
    for (const char* name : kFields) known = known || entry.key() == name;
    if (!known) refuse(path, "has the unknown field " + dumped(entry.key()));
  }
  for (const char* name : kFields) {
    if (!document.contains(name)) refuse(path, std::string("misses the field \"") + name + "\"");
  }

  SavedModel model;
  model.dimension = positiveCount(path, document, "dimension");
  model.clusterCount = positiveCount(path, document, "clusterCount");
  const auto k = static_cast<std::size_t>(model.clusterCount);
  const auto d = static_cast<std::size_t>(model.dimension);
  const Json& weights = field(document, "weights");
  const Json& variances = field(document, "variances");
  const Json& means = field(document, "means");
  if (!weights.is_array()) refuse(path, "\"weights\" is not an array");
  if (!variances.is_array()) refuse(path, "\"variances\" is not an array");
  if (!means.is_array()) refuse(path, "\"means\" is not an array");
  if (weights.size() != k) {
    refuse(path, "it holds " + std::to_string(weights.size()) + " weights for clusterCount " +
                     std::to_string(k));
  }
  if (variances.size() != k) {
    refuse(path, "it holds " + std::to_string(variances.size()) +
                     " variances for clusterCount " + std::to_string(k));
  }
  if (means.size() != k) {
    refuse(path, "it holds " + std::to_string(means.size()) + " means for clusterCount " +
                     std::to_string(k));
  }
  appendNumbers(path, weights, "weight", model.weights);
  appendNumbers(path, variances, "variance", model.variances);
  // No reserve from the counts: the dimension is not yet checked against the rows' widths, and
  // a file may claim any dimension.
  for (std::size_t c = 0; c < k; ++c) {
    const Json& mean = means[c];
    if (!mean.is_array()) {
      refuse(path, "the mean of component " + std::to_string(c) + " is not an array");
    }
    if (mean.size() != d) {
      refuse(path, "the mean of component " + std::to_string(c) + " holds " +
                       std::to_string(mean.size()) + " values for dimension " + std::to_string(d));
    }
    appendNumbers(path, mean, "the mean of component " + std::to_string(c) + ": value",
                  model.means);
  }
  model.iterations = wholeNumber(path, document, "iterations");
  const Json& change = field(document, "change");
  if (!change.is_number()) refuse(path, "\"change\" is not a number");
  model.change = change.get<double>();
  model.trainingFile = text(path, document, "trainingFile");
  model.trainingRows = wholeNumber(path, document, "trainingRows");
  model.programVersion = text(path, document, "programVersion");
  if (const std::string problem = problemOf(model); !problem.empty()) refuse(path, problem);
  return model;
}

SavedModel readModelFile(const std::string& path) {
  return parseModelFileText(readBytes(path), path);
}

}  // namespace mixfit
