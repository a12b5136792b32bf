/*
 * Turns scored rows into delimited text or JSON lines, gathered in one string and handed to the
 * result file in large blocks. scoredFieldNames fixes the field order, and the row loop of
 * writeScoredRecords has to emit its fields in that same order, because the header and the JSON
 * keys are matched to values by position alone. The append helpers extend the string they are
 * given, so numbers, labels and names go into the block without a temporary per field on the usual
 * path.
 */
#include "io/scored_output.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace mixfit {
namespace {

constexpr std::size_t kBlockBytes = std::size_t{256} << 10;

void appendNumber(std::string& out, double value, bool json) {
  // JSON has no literal for infinities or NaN, hence null there. Handling them first also leaves
  // only finite values for to_chars.
  if (!std::isfinite(value)) {
    out += json ? "null" : std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
    return;
  }
  // The shortest form of a finite double takes at most 24 characters, as in
  // -2.2250738585072014e-308, so the conversion always fits.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

// Quotes inside a quoted field are doubled: a"b becomes "a""b". Empty text is written as an empty
// field, without quotes.
void appendDelimited(std::string& out, std::string_view text, char separator) {
  const bool quoted = text.find_first_of(std::string{separator} + "\"\r\n") != std::string::npos ||
                      (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quoted) {
    out += text;
    return;
  }
  out += '"';
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

// Printable ASCII without quotes or backslashes needs no escaping and is copied directly; other
// text takes the slower way through the JSON library.
void appendJsonString(std::string& out, std::string_view text) {
  bool plain = true;
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    plain = plain && byte >= 0x20 && byte < 0x80 && ch != '"' && ch != '\\';
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Bytes that are not UTF-8 become U+FFFD, so that every line is valid JSON.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The most probable component, ties to the lowest index; -1 when no posterior is a number.
long long mostProbable(DataRow posteriors) {
  long long best = -1;
  for (std::size_t c = 0; c < posteriors.size(); ++c) {
    // A NaN taken as the first best would never be displaced, since comparisons with it are false.
    // With posteriors nan, 0.4, 0.4 the result is 1.
    if (std::isnan(posteriors[c])) continue;
    if (best < 0 || posteriors[c] > posteriors[static_cast<std::size_t>(best)]) {
      best = static_cast<long long>(c);
    }
  }
  return best;
}

}  // namespace

std::string shortestNumberText(double value) {
  std::string text;
  appendNumber(text, value, false);
  return text;
}

std::vector<std::string> scoredFieldNames(const std::vector<std::string>& valueNames,
                                          std::size_t dimension, std::size_t components) {
  // Built by appending: GCC 12 warns falsely about "x" + std::to_string(i).
  auto numbered = [](char prefix, std::size_t number) {
    std::string name(1, prefix);
    name += std::to_string(number);
    return name;
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < dimension; ++i) {
    // The fallback is decided per column: a missing or empty name in second place becomes x2,
    // while the other columns keep theirs.
    names.push_back(i < valueNames.size() && !valueNames[i].empty() ? valueNames[i]
                                                                     : numbered('x', i + 1));
  }
  names.push_back("label");
  names.push_back("component");
  // Counted from 0, unlike the x names, so that a component value of 2 refers to column p2.
  for (std::size_t c = 0; c < components; ++c) names.push_back(numbered('p', c));
  names.push_back("log_density");
  return names;
}

void writeScoredRecords(ResultFile& file, OutputFormat format,
                        const std::vector<std::string>& valueNames, const RowTable& rows,
                        std::size_t usedRows, const LabelTable& labels, const RowTable& posteriors,
                        const double* logDensity) {
  const std::size_t d = rows.width(), k = posteriors.width();
  const std::vector<std::string> names = scoredFieldNames(valueNames, d, k);
  const bool json = format == OutputFormat::jsonl;
  const char separator = format == OutputFormat::tsv ? '\t' : ',';
  std::string block;
  // JSON keys, each with its quotes, colon and the comma before it.
  std::vector<std::string> keys;
  // Keys are escaped once here rather than per record. The first carries the opening brace, as in
  // {"x1": and later ones a comma, as in ,"label": so a record needs only its closing brace added.
  if (json) {
    for (std::size_t f = 0; f < names.size(); ++f) {
      std::string key = f == 0 ? "{" : ",";
      appendJsonString(key, names[f]);
      keys.push_back(key + ":");
    }
  } else {
    for (std::size_t f = 0; f < names.size(); ++f) {
      if (f > 0) block += separator;
      appendDelimited(block, names[f], separator);
    }
    block += '\n';
  }
  for (std::size_t j = 0; j < usedRows; ++j) {
    const DataRow values = rows[j];
    const DataRow p = posteriors[j];
    const long long component = mostProbable(p);
    std::size_t field = 0;
    // Starts the next field with its key or separator. It must be called exactly once per field,
    // even an empty one, or later values would land under the wrong name.
    auto next = [&] {
      if (json) {
        block += keys[field];
      } else if (field > 0) {
        block += separator;
      }
      ++field;
    };
    for (std::size_t i = 0; i < d; ++i) {
      next();
      appendNumber(block, values[i], json);
    }
    next();
    if (json) {
      appendJsonString(block, labels[j]);
    } else {
      appendDelimited(block, labels[j], separator);
    }
    next();
    // Without a most probable component the delimited field stays empty; its separator is already
    // written, so the columns remain aligned.
    if (component >= 0) {
      block += std::to_string(component);
    } else if (json) {
      block += "null";
    }
    for (std::size_t c = 0; c < k; ++c) {
      next();
      appendNumber(block, p[c], json);
    }
    next();
    appendNumber(block, logDensity[j], json);
    if (json) block += '}';
    block += '\n';
    // Checked only after a whole record, so the block exceeds the limit by less than one record.
    if (block.size() >= kBlockBytes) {
      file.write(block.data(), block.size());
      block.clear();
    }
  }
  // Writes what is left since the last full block, which may be nothing. The commit comes last, so
  // an exception on the way here leaves it uncalled.
  file.write(block.data(), block.size());
  file.commit();
}

}  // namespace mixfit
