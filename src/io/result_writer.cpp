#include "io/result_writer.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "io/number_format.hpp"
#include "io/result_file.hpp"
#include "model/gaussian_mixture.hpp"

namespace mixfit {
namespace {

// Rows below this many are written by one thread: the threads would cost more than they save.
constexpr std::size_t kParallelWriteMinimumRows = 4096;
// The bytes a block of lines aims at: large writes, and buffers that stay in the caches.
constexpr std::size_t kBlockBytes = std::size_t{256} << 10;

// The text of rows [begin, end) of the result, line after line, appended to `out`.
struct LineFormatter {
  const RowTable& rows;
  const LabelTable& labels;
  const RowTable& posteriors;

  void format(std::size_t begin, std::size_t end, std::vector<char>& out) const {
    const std::size_t numbers = rows.width() + posteriors.width();
    std::size_t size = 0;
    for (std::size_t j = begin; j < end; ++j) {
      const std::string_view label = labels[j];
      const std::size_t longest = numbers * (kFormattedNumberCapacity + 1) + label.size() + 2;
      if (out.size() - size < longest) out.resize(std::max(out.size() * 2, size + longest));
      char* line = out.data() + size;
      char* text = line;
      for (double value : rows[j]) {
        text = formatNumber(value, text);
        *text++ = ' ';
      }
      std::memcpy(text, label.data(), label.size());
      text += label.size();
      *text++ = ' ';
      for (double posterior : posteriors[j]) {
        text = formatNumber(posterior, text);
        *text++ = ' ';
      }
      *text++ = '\n';
      size += static_cast<std::size_t>(text - line);
    }
    out.resize(size);
  }
};

// Writes a block of lines: in one write where no partial result is ever visible, else line by
// line, as the sequential writer does.
void writeBlock(ResultFile& file, const std::vector<char>& block) {
  if (file.replacesAtomically()) {
    file.write(block.data(), block.size());
    return;
  }
  const char* line = block.data();
  const char* end = line + block.size();
  while (line < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line))) + 1;
    file.write(line, static_cast<std::size_t>(lineEnd - line));
    line = lineEnd;
  }
}

}  // namespace

std::string resultFileName(const std::string& testFileName) {
  return testFileName == "-" ? std::string("stdin.out") : testFileName + ".out";
}

void writeResults(const GaussianMixture& model, const std::string& testFileName) {
  ThreadPool oneThread(1);
  writeResults(model, testFileName, oneThread);
}

void writeResults(const GaussianMixture& model, const std::string& testFileName, ThreadPool& pool) {
  const long long used = usedRowCount(model.testRows.rowCount());
  writeResultLines(resultFileName(testFileName), model.testRows,
                   used > 0 ? static_cast<std::size_t>(used) : 0, model.testLabels,
                   model.testPosteriors, pool);
}

void writeResultLines(const std::string& path, const RowTable& testRows, std::size_t usedRows,
                      const LabelTable& testLabels, const RowTable& testPosteriors,
                      ThreadPool& pool) {
  ResultFile file(path);
  writeResultLines(file, testRows, usedRows, testLabels, testPosteriors, pool);
}

void writeResultLines(ResultFile& file, const RowTable& testRows, std::size_t usedRows,
                      const LabelTable& testLabels, const RowTable& testPosteriors,
                      ThreadPool& pool) {
  const auto used = static_cast<long long>(usedRows);
  const std::size_t d = testRows.width();
  const std::size_t k = testPosteriors.width();
  if (pool.size() > 1 && used >= static_cast<long long>(kParallelWriteMinimumRows)) {
    // Lines are formatted by blocks on every worker and written in file order by worker 0: in
    // each round, worker w formats block round * workers + w into one of its two buffers, while
    // worker 0 first writes the blocks of the round before from the other buffers.
    const std::size_t rowCount = static_cast<std::size_t>(used);
    const std::size_t workers = pool.size();
    const std::size_t lineEstimate = (d + k) * 13 + 16;
    const std::size_t rowsPerBlock = std::max<std::size_t>(64, kBlockBytes / lineEstimate);
    const std::size_t blocks = (rowCount + rowsPerBlock - 1) / rowsPerBlock;
    const std::size_t rounds = (blocks + workers - 1) / workers;
    std::vector<std::vector<char>> buffers(2 * workers);
    const LineFormatter formatter{testRows, testLabels, testPosteriors};
    auto blockOf = [&](std::size_t round, std::size_t worker) -> std::vector<char>& {
      return buffers[(round % 2) * workers + worker];
    };
    auto writeRound = [&](std::size_t round) {
      for (std::size_t worker = 0; worker < workers; ++worker) writeBlock(file, blockOf(round, worker));
    };
    for (std::size_t round = 0; round < rounds; ++round) {
      pool.run([&](std::size_t worker) {
        if (worker == 0 && round > 0) writeRound(round - 1);
        const std::size_t block = round * workers + worker;
        const std::size_t begin = std::min(rowCount, block * rowsPerBlock);
        const std::size_t end = std::min(rowCount, begin + rowsPerBlock);
        formatter.format(begin, end, blockOf(round, worker));
      });
    }
    if (rounds > 0) writeRound(rounds - 1);
    file.commit();
    return;
  }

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
