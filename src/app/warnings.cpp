#include "app/warnings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "model/fit_guard.hpp"

namespace mixfit {
namespace {

constexpr std::size_t kBlockSize = 1 << 16;
// Components whose means lie closer than this many standard deviations apart, and whose
// variances agree within this share, give every row practically the same density: the fit
// found one component there, however many it was asked for. Distinct clusters lie about a
// standard deviation apart or more, so the margin is wide.
constexpr double kSameComponent = 1e-3;

void warn(const std::string& text) {
  std::fprintf(stderr, "mixfit: warning: %s\n", text.c_str());
  std::fflush(stderr);
}

// Opens a regular file for a second look; -1 for anything else.
int openRegular(const std::string& fileName) {
  int descriptor = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return -1;
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

// Reads the file block by block, handing each block to `consume`, which returns false to stop.
template <typename Consume>
void readBlocks(int descriptor, Consume&& consume) {
  std::vector<char> block(kBlockSize);
  for (;;) {
    ssize_t count = ::read(descriptor, block.data(), block.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    if (!consume(block.data(), static_cast<std::size_t>(count))) return;
  }
}

std::string joinComponents(const std::vector<std::size_t>& members) {
  std::string text;
  for (std::size_t index = 0; index < members.size(); ++index) {
    if (index > 0) text += index + 1 == members.size() ? " and " : ", ";
    text += std::to_string(members[index]);
  }
  return text;
}

bool nearlySameComponent(const GaussianMixture& model, std::size_t a, std::size_t b) {
  const double varianceA = model.variances[a], varianceB = model.variances[b];
  const double largerVariance = std::max(varianceA, varianceB);
  if (std::fabs(varianceA - varianceB) > kSameComponent * largerVariance) return false;
  double squaredDistance = 0.0;
  for (std::size_t i = 0; i < model.means.width(); ++i) {
    const double difference = model.means[a][i] - model.means[b][i];
    squaredDistance += difference * difference;
  }
  return squaredDistance <= kSameComponent * kSameComponent * largerVariance;
}

}  // namespace

void explainUnreadable(const std::string& fileName) {
  int descriptor = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    warn(fileName + ": cannot open it (" + std::strerror(errno) +
         "): check the name, and that you may read it");
    return;
  }
  char byte;
  ssize_t count = ::read(descriptor, &byte, 1);
  int error = errno;
  ::close(descriptor);
  warn(fileName + ": cannot read it (" + (count < 0 ? std::strerror(error) : "read failed") +
       "): give a readable text file");
}

void warnAboutFirstLine(const std::string& inputFileName) {
  int descriptor = openRegular(inputFileName);
  if (descriptor < 0) return;
  std::size_t spaces = 0;
  bool tab = false, doubleSpace = false, leading = false, trailing = false;
  bool atStart = true;
  char previous = '\0';  // the last character of the line that is not a carriage return
  readBlocks(descriptor, [&](const char* data, std::size_t size) {
    for (std::size_t p = 0; p < size; ++p) {
      const char ch = data[p];
      if (ch == '\n') {
        trailing = previous == ' ';
        return false;
      }
      if (ch == '\r') continue;
      if (ch == ' ') {
        ++spaces;
        if (atStart) leading = true;
        if (previous == ' ') doubleSpace = true;
      }
      if (ch == '\t') tab = true;
      atStart = false;
      previous = ch;
    }
    trailing = previous == ' ';
    return true;
  });
  ::close(descriptor);
  std::vector<std::string> found;
  if (tab) found.push_back("a tab");
  if (doubleSpace) found.push_back("two spaces in a row");
  if (leading) found.push_back("a space at its start");
  if (trailing) found.push_back("a space at its end");
  if (found.empty()) return;
  std::string what;
  for (std::size_t index = 0; index < found.size(); ++index) {
    if (index > 0) what += index + 1 == found.size() ? " and " : ", ";
    what += found[index];
  }
  warn(inputFileName + ":1: the first line holds " + what + ", so its " +
       std::to_string(spaces) + " spaces give the dimension " + std::to_string(spaces + 1) +
       ", which may not be what was meant: separate its values by single spaces");
}

void warnAboutStartingMeans(const std::string& inputFileName, const GaussianMixture& model) {
  const auto k = static_cast<std::size_t>(model.clusterCount > 0 ? model.clusterCount : 0);
  const std::size_t d = model.means.width();
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto rowLess = [&](std::size_t a, std::size_t b) {
    const DataRow left = model.means[a], right = model.means[b];
    for (std::size_t i = 0; i < d; ++i) {
      if (left[i] != right[i]) return left[i] < right[i];
    }
    return a < b;
  };
  std::sort(order.begin(), order.end(), rowLess);
  std::size_t first = 0, second = 0, pairs = 0;
  for (std::size_t index = 1; index < k; ++index) {
    const DataRow left = model.means[order[index - 1]], right = model.means[order[index]];
    if (!std::equal(left.begin(), left.end(), right.begin())) continue;
    const std::size_t a = std::min(order[index - 1], order[index]);
    const std::size_t b = std::max(order[index - 1], order[index]);
    if (pairs == 0 || a < first || (a == first && b < second)) {
      first = a;
      second = b;
    }
    ++pairs;
  }
  if (pairs == 0) return;
  std::string others = pairs > 1 ? " (and " + std::to_string(pairs - 1) + " more such pairs)" : "";
  warn(inputFileName + ": rows " + std::to_string(first + 1) + " and " +
       std::to_string(second + 1) + " are identical" + others + ", and the first " +
       std::to_string(k) + " rows are the starting means: equal starting means give components " +
       "that stay equal for the whole fit; put one row of each cluster first");
}

void warnAboutEqualComponents(const std::string& inputFileName, const GaussianMixture& model) {
  const std::size_t k = model.weights.size();
  // Each component joins the first earlier group whose first member it matches.
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t c = 0; c < k; ++c) {
    bool placed = false;
    for (std::size_t g = 0; g < groups.size() && !placed; ++g) {
      if (nearlySameComponent(model, c, groups[g].front())) {
        groups[g].push_back(c);
        placed = true;
      }
    }
    if (!placed) groups.push_back({c});
  }
  if (groups.size() == k) return;
  std::string merged;
  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    if (!merged.empty()) merged += "; ";
    merged += "components " + joinComponents(group);
  }
  warn(inputFileName + ": the fit found " + std::to_string(groups.size()) + " distinct " +
       (groups.size() == 1 ? "component" : "components") + " of " + std::to_string(k) + " (" +
       merged + " ended with nearly the same mean and variance: means under 0.001 standard " +
       "deviations apart, variances within 0.1%): put one row " +
       "of each cluster first, scale the coordinates to similar ranges, or ask for fewer " +
       "components; or fit a normalised model from spread-out starts: --covariance spherical " +
       "--init kmeans++ (and --select-k to choose the number)");
}

void warnAboutMeansTooLargeToConverge(const std::string& inputFileName,
                                      const GaussianMixture& model, std::size_t iteration,
                                      double change) {
  const double lastPlace = lastPlaceOfMeans(model.means);
  if (!(lastPlace >= model.epsilon)) return;
  char numbers[256];
  std::snprintf(numbers, sizeof numbers,
                "the means still move by %.3g per iteration, and they are so large that one unit "
                "in their last place adds up to %.3g, above the threshold %g",
                change, lastPlace, model.epsilon);
  warn(inputFileName + ": after " + std::to_string(iteration) + " iterations " + numbers +
       ": rounding alone may keep the fit from ever converging; shift the data toward zero, or " +
       "bound the fit with MIXFIT_MAX_ITERATIONS");
}

void warnAboutTestLayout(const std::string& testFileName, std::int32_t dimension,
                         const TestLineTally& lines) {
  if (dimension < 1) return;
  const std::string perRecord = std::to_string(dimension) + " numbers and a label";
  if (lines.oneShortLines > 0 && lines.recordLines == 0 && lines.otherLines == 0) {
    warn(testFileName + ": every line holds " + std::to_string(dimension) +
         (dimension == 1 ? " number" : " numbers") + " and no label, so numbers were read as " +
         "labels: the label column seems missing (each record is " + perRecord + ")");
  } else if (lines.recordLines > 0 && lines.firstOtherLine != 0 &&
             lines.oneShortLines + lines.otherLines < lines.recordLines) {
    warn(testFileName + ":" + std::to_string(lines.firstOtherLine) + ": this line holds " +
         std::to_string(lines.firstOtherTokens) + " tokens where the others hold " + perRecord +
         ", so records run across lines: a label seems missing");
  }
}

}  // namespace mixfit
