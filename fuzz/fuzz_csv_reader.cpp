// The CSV and TSV reader on arbitrary bytes: the first byte chooses the layout (separator,
// header choice, labels kept or not), the rest is the file. It ends with a table that holds
// rowCount * width values and a label per record when labels are kept, or with one MixfitError
// naming the file; and cut into parts read by 3 workers it gives the same doubles to the bit,
// the same labels and names, or the same message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "io/delimited_reader.hpp"
#include "model/mixfit_error.hpp"

namespace {

struct Outcome {
  mixfit::DelimitedTable table;
  std::string message;
};

Outcome readWith(std::string_view bytes, const mixfit::DelimitedLayout& layout,
                 mixfit::ThreadPool& pool, std::size_t minimum) {
  Outcome outcome;
  try {
    outcome.table = mixfit::readDelimited(bytes, "f.csv", layout, pool, minimum);
  } catch (const mixfit::MixfitError& error) {
    outcome.message = error.what();
    FUZZ_CHECK(outcome.message.rfind("f.csv:", 0) == 0, outcome.message);
    FUZZ_CHECK(outcome.message.find('\n') == std::string::npos, outcome.message);
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  mixfit::DelimitedLayout layout;
  layout.separator = (choice & 1) != 0 ? '\t' : ',';
  layout.header = (choice & 6) == 2   ? mixfit::HeaderChoice::present
                  : (choice & 6) == 4 ? mixfit::HeaderChoice::absent
                                      : mixfit::HeaderChoice::detect;
  layout.keepLabels = (choice & 8) != 0;
  if ((choice & 16) != 0) layout.columns = {"1"};
  if ((choice & 32) != 0) layout.labelColumn = "a";
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  static mixfit::ThreadPool one(1), three(3);
  const Outcome whole = readWith(bytes, layout, one, mixfit::kDelimitedParallelMinimumBytes);
  const Outcome parts = readWith(bytes, layout, three, 1);
  FUZZ_CHECK(whole.message == parts.message,
             "in parts: \"" + parts.message + "\", whole: \"" + whole.message + "\"");
  if (!whole.message.empty()) return 0;
  const mixfit::DelimitedTable& a = whole.table;
  const mixfit::DelimitedTable& b = parts.table;
  FUZZ_CHECK(a.values.size() == a.rowCount * a.width, "value count");
  FUZZ_CHECK(!layout.keepLabels || a.labels.size() == a.rowCount, "label count");
  FUZZ_CHECK(a.rowCount == b.rowCount && a.width == b.width, "in parts: shape");
  FUZZ_CHECK(fuzzing::sameValues(a.values.data(), b.values.data(), a.values.size()),
             "in parts: values");
  FUZZ_CHECK(a.labels.size() == b.labels.size(), "in parts: label count");
  for (std::size_t j = 0; j < a.labels.size(); ++j) {
    FUZZ_CHECK(a.labels[j] == b.labels[j], "in parts: label " + std::to_string(j));
  }
  FUZZ_CHECK(a.valueNames == b.valueNames, "in parts: names");
  return 0;
}
