#pragma once
// The scored result in a form that other tools read: CSV, TSV or JSON lines. Each record gives
// its values, its label, its most probable component (ties to the lowest index), its posteriors
// and its log density under the mixture. Numbers are written in the shortest text that reads
// back to the same double; in CSV and TSV a value that is not finite is written inf, -inf or
// nan, in JSON lines null.

#include <cstdint>
#include <string>
#include <vector>

#include "io/result_file.hpp"
#include "model/tables.hpp"

namespace mixfit {

enum class OutputFormat : std::uint8_t { text, csv, tsv, jsonl };

// The names of the fields of a record, in order: `valueNames` (x1 .. xD when empty), label,
// component, p0 .. p(k-1), log_density.
std::vector<std::string> scoredFieldNames(const std::vector<std::string>& valueNames,
                                          std::size_t dimension, std::size_t components);

// Writes rows j < usedRows of `rows` with labels[j], row j of `posteriors` and logDensity[j] to
// `file` in `format` (csv, tsv or jsonl; csv and tsv begin with a header line of the field
// names), and commits it. Labels and names are quoted in CSV and TSV when they hold the
// separator, a quote, a carriage return or a line feed, or begin or end with a space.
void writeScoredRecords(ResultFile& file, OutputFormat format,
                        const std::vector<std::string>& valueNames, const RowTable& rows,
                        std::size_t usedRows, const LabelTable& labels, const RowTable& posteriors,
                        const double* logDensity);

// The shortest text of `value` that reads back to it (std::to_chars), "inf", "-inf" or "nan"
// when not finite.
std::string shortestNumberText(double value);

}  // namespace mixfit
