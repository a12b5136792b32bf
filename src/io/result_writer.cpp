#include <cstring>
#include <string>
#include <vector>

#include "io/number_format.hpp"
#include "io/result_file.hpp"
#include "model/gaussian_mixture.hpp"

namespace mixfit {

void GaussianMixture::writeResults(std::string testFileName) const {
  ResultFile file(testFileName + ".out");

  const long long used = usedRowCount(testRows.rowCount());
  const std::size_t d = testRows.width();
  const std::size_t k = testPosteriors.width();
  std::vector<char> line;
  for (long long row = 0; row < used; ++row) {
    const auto j = static_cast<std::size_t>(row);
    std::string_view label = testLabels[j];
    line.resize((d + k) * (kFormattedNumberCapacity + 1) + label.size() + 2);
    char* out = line.data();
    for (double value : testRows[j]) {
      out = formatNumber(value, out);
      *out++ = ' ';
    }
    std::memcpy(out, label.data(), label.size());
    out += label.size();
    *out++ = ' ';
    for (double posterior : testPosteriors[j]) {
      out = formatNumber(posterior, out);
      *out++ = ' ';
    }
    *out++ = '\n';
    // Each line reaches the file the moment it is complete.
    file.write(line.data(), static_cast<std::size_t>(out - line.data()));
  }
  file.commit();
}

}  // namespace mixfit
