// The model file on its own: every double reads back to the same bits, every malformed file is
// refused with its own message, and a failed write leaves the earlier file as it was.

#include "io/model_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/mixfit_error.hpp"

namespace {

using mixfit::MixfitError;
using mixfit::SavedModel;

// Copies the eight bytes of a double into an integer so that two doubles can be compared by
// representation. A comparison with == would take 0.0 and -0.0 as equal and would call a NaN
// different from itself. The copy through memcpy is the defined way to do this; reading the double
// through an integer pointer would break the aliasing rules.
std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
// The inverse of bitsOf. It reaches values that are hard to write as decimals, such as the largest
// subnormal 0x000fffffffffffff. A pattern whose exponent bits are all ones gives an infinity or a
// NaN, so a caller that passes arbitrary patterns has to filter the result with std::isfinite.
double fromBits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The smallest fit that can be saved, without the fields of the model options. The vectors must
// agree with the counts: one weight and one variance for each of the 2 components, and 2 x 2 means
// stored component after component, so means[2] = -3.0 is coordinate 0 of component 1. The
// exact-text test spells out these values, and replaced() searches for some of them, so a changed
// number here has to be changed there too.
SavedModel smallModel() {
  SavedModel model;
  model.dimension = 2;
  model.clusterCount = 2;
  model.weights = {0.25, 0.75};
  model.variances = {1.5, 0.5};
  model.means = {1.0, 2.0, -3.0, 4.5};
  model.iterations = 7;
  model.change = 3e-7;
  model.trainingFile = "train.txt";
  model.trainingRows = 10;
  model.programVersion = "1.0.0";
  return model;
}

// A diagonal fit of the model options, with its start and k selection.
SavedModel policyModel() {
  // Builds on smallModel, so the counts, weights, means and 7 iterations carry over. The stopping
  // rule, regCovar and the row weights are left at the defaults of SavedModel; tests that need
  // them set them on the returned copy.
  SavedModel model = smallModel();
  model.policyFit = true;
  model.covariance = "diagonal";
  // A diagonal model holds dimension variances per component, component after component: 1.5 and
  // 0.5 belong to component 0, 2.0 and 1e-300 to component 1. The last one shows that a tiny but
  // positive variance is still accepted and kept.
  model.variances = {1.5, 0.5, 2.0, 1e-300};
  model.init = "kmeans++";
  // This is 2^64 - 1, the largest unsigned 64-bit number. A double cannot hold it and would round
  // it to 2^64, so the seed reads back only if it stays an integer through writing and parsing.
  model.seed = 18446744073709551615ULL;
  model.restarts = 3;
  model.minVariance = 1e-9;
  model.logLikelihood = -123.45678901234567;
  model.startWeights = {0.5, 0.5};
  model.startVariances = {2.0, 2.0, 3.0, 3.0};
  // 0.30000000000000004 is lost if fewer than 17 significant digits are written, and -0.0 is lost
  // if the sign of zero is dropped. The bitwise comparison notices both.
  model.startMeans = {0.1, 0.2, 0.30000000000000004, -0.0};
  // The k must increase from 1, and one entry must carry the model's own clusterCount, here 2, or
  // the reader refuses the file. That entry repeats the model's logLikelihood and its 7
  // iterations.
  model.selection = {{1, -200.5, 410.25, 2}, {2, -123.45678901234567, 280.0, 7}};
  model.sums = "blocked";
  return model;
}

void expectSameModel(const SavedModel& a, const SavedModel& b);

// A text built from the policy model's, with one field's value replaced (or removed, when the
// value is empty).
std::string withPolicyField(const std::string& name, const std::string& value) {
  // The ordered document keeps the fields in the order of the text, so a replaced field stays
  // where it was, while a name the model does not have is appended at the end. That is how a test
  // adds "stopping" or "rowWeights".
  nlohmann::ordered_json document =
      nlohmann::ordered_json::parse(mixfit::modelFileText(policyModel()));
  if (value.empty()) {
    document.erase(name);
  } else {
    // The value is itself JSON text, so a string needs its own quotes, as in "\"fuller\"". Text
    // that is not JSON would throw here, before the reader under test sees it, so faults of syntax
    // have to be built by editing strings.
    document[name] = nlohmann::ordered_json::parse(value);
  }
  return document.dump();
}

// Doubles are compared by their bits and the other fields by value. Apart from the size check on
// the selection, a mismatch is recorded and the comparison goes on, so one run shows several
// differing fields. A field added to SavedModel is covered by the round trips only once it is
// compared here; modelSelection is not, and the covariance matrix test checks its entries itself.
void expectSameModel(const SavedModel& a, const SavedModel& b) {
  EXPECT_EQ(a.dimension, b.dimension);
  EXPECT_EQ(a.clusterCount, b.clusterCount);
  auto sameBits = [](const std::vector<double>& x, const std::vector<double>& y) {
    // The sizes come first because the loop indexes y by the length of x.
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (bitsOf(x[i]) != bitsOf(y[i])) return false;
    }
    return true;
  };
  EXPECT_TRUE(sameBits(a.weights, b.weights));
  EXPECT_TRUE(sameBits(a.variances, b.variances));
  EXPECT_TRUE(sameBits(a.means, b.means));
  EXPECT_EQ(bitsOf(a.change), bitsOf(b.change));
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_EQ(a.trainingFile, b.trainingFile);
  EXPECT_EQ(a.trainingRows, b.trainingRows);
  EXPECT_EQ(a.programVersion, b.programVersion);
  EXPECT_EQ(a.sums, b.sums);
  EXPECT_EQ(a.policyFit, b.policyFit);
  EXPECT_EQ(a.covariance, b.covariance);
  EXPECT_EQ(a.init, b.init);
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.restarts, b.restarts);
  EXPECT_EQ(bitsOf(a.minVariance), bitsOf(b.minVariance));
  EXPECT_EQ(bitsOf(a.regCovar), bitsOf(b.regCovar));
  EXPECT_EQ(a.componentTotalEpsilon, b.componentTotalEpsilon);
  EXPECT_EQ(bitsOf(a.logLikelihood), bitsOf(b.logLikelihood));
  EXPECT_EQ(a.stoppingRule, b.stoppingRule);
  EXPECT_EQ(bitsOf(a.stoppingValue), bitsOf(b.stoppingValue));
  EXPECT_EQ(bitsOf(a.lowerBound), bitsOf(b.lowerBound));
  EXPECT_TRUE(sameBits(a.startWeights, b.startWeights));
  EXPECT_TRUE(sameBits(a.startVariances, b.startVariances));
  EXPECT_TRUE(sameBits(a.startMeans, b.startMeans));
  // This has to be an ASSERT: the loop below indexes b.selection by the size of a.selection. On a
  // mismatch it leaves this helper only, not the calling test, and the row weight fields after the
  // loop are then not compared.
  ASSERT_EQ(a.selection.size(), b.selection.size());
  for (std::size_t i = 0; i < a.selection.size(); ++i) {
    EXPECT_EQ(a.selection[i].k, b.selection[i].k);
    EXPECT_EQ(bitsOf(a.selection[i].logLikelihood), bitsOf(b.selection[i].logLikelihood));
    EXPECT_EQ(bitsOf(a.selection[i].bic), bitsOf(b.selection[i].bic));
    EXPECT_EQ(a.selection[i].iterations, b.selection[i].iterations);
  }
  EXPECT_EQ(a.rowWeighted, b.rowWeighted);
  EXPECT_EQ(a.weightsFile, b.weightsFile);
  EXPECT_EQ(bitsOf(a.weightSum), bitsOf(b.weightSum));
}

TEST(ModelFile, TheFitOfTheModelOptionsReadsBack) {
  const SavedModel model = policyModel();
  expectSameModel(mixfit::parseModelFileText(mixfit::modelFileText(model), "m.json"), model);
  SavedModel spherical = policyModel();
  spherical.covariance = "spherical";
  // A spherical model has one variance per component, so two values where the diagonal model had
  // four. The start variances below follow the same shape.
  spherical.variances = {1.5, 0.5};
  spherical.startVariances = {2.0, 3.0};
  // "ordered" is expressed by leaving the field out, and the reader refuses a file that spells it
  // out. The comparison further down shows that a missing "sums" reads back as "ordered".
  spherical.sums = "ordered";
  spherical.selection.clear();
  const std::string text = mixfit::modelFileText(spherical);
  // The quotes belong to the search, so that only the complete key or string can match and not a
  // longer word that contains it.
  EXPECT_EQ(text.find("\"sums\""), std::string::npos);
  EXPECT_EQ(text.find("\"selection\""), std::string::npos);
  EXPECT_EQ(text.find("\"rowWeights\""), std::string::npos);
  expectSameModel(mixfit::parseModelFileText(text, "m.json"), spherical);
  // A weighted fit records its weights file and their sum.
  spherical.rowWeighted = true;
  spherical.weightsFile = "w.txt";
  spherical.weightSum = 12.75;
  // The sum 12.75 is exact in binary, so its text is short and can be matched literally. The
  // search also fixes the layout: a nested object stands on one line without spaces inside.
  const std::string weighted = mixfit::modelFileText(spherical);
  EXPECT_NE(weighted.find("\"rowWeights\": {\"file\":\"w.txt\",\"sum\":12.75}"),
            std::string::npos)
      << weighted;
  expectSameModel(mixfit::parseModelFileText(weighted, "m.json"), spherical);
}

// The stopping rule: "tol" writes lowerBound and the rule, another tol-means the rule alone,
// tol-means 1e-6 nothing (a file without the record reads as that rule).
TEST(ModelFile, TheStoppingRuleReadsBackAndIsAbsentForTheMeansRuleOf1e6) {
  struct Case {
    const char* rule;
    double value, lowerBound;
    const char* stoppingText;  // nullptr: not written
    bool lowerBoundWritten;
  };
  // The second case has a tol of 0.0 that is still written, so a zero value does not mean "no
  // record". Only the pair of tol-means and 1e-6 is left out, while the third case shows that
  // tol-means with 1e-4 is written.
  const Case cases[] = {
      {"tol", 1e-3, -4.25, "\"stopping\": {\"rule\":\"tol\",\"value\":0.001}", true},
      {"tol", 0.0, -0.1, "\"stopping\": {\"rule\":\"tol\",\"value\":0.0}", true},
      {"tol-means", 1e-4, 0.0, "\"stopping\": {\"rule\":\"tol-means\",\"value\":0.0001}", false},
      {"tol-means", 1e-6, 0.0, nullptr, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.rule) + " " + std::to_string(test.value));
    SavedModel model = policyModel();
    // The rule is set through recordStoppingRule, not by assigning the fields, so this also tests
    // that the recorded rule, value and lower bound form a model that the writer accepts and the
    // reader gives back.
    mixfit::recordStoppingRule(
        model,
        {std::string(test.rule) == "tol" ? mixfit::StoppingKind::likelihoodChange
                                         : mixfit::StoppingKind::meansMove,
         test.value},
        test.lowerBound);
    const std::string text = mixfit::modelFileText(model);
    // Both sides are booleans, so the line fails when the record is missing where it is expected
    // and also when it is written where it should be absent.
    EXPECT_EQ(text.find("\"stopping\"") != std::string::npos, test.stoppingText != nullptr);
    if (test.stoppingText) {
      EXPECT_NE(text.find(test.stoppingText), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("\"lowerBound\"") != std::string::npos, test.lowerBoundWritten);
    // Beside logLikelihood, before the start.
    EXPECT_LT(text.find("\"logLikelihood\""), text.find("\"start\""));
    // The guard is needed because find returns npos for a missing key. As npos is the largest
    // size_t, the comparison of "lowerBound" with "start" would fail for the cases that rightly
    // leave it out.
    if (test.lowerBoundWritten) {
      EXPECT_LT(text.find("\"logLikelihood\""), text.find("\"lowerBound\""));
      EXPECT_LT(text.find("\"lowerBound\""), text.find("\"start\""));
    }
    expectSameModel(mixfit::parseModelFileText(text, "m.json"), model);
  }
  // A file of before the record: the means rule with 1e-6.
  const SavedModel old = mixfit::parseModelFileText(mixfit::modelFileText(policyModel()), "m.json");
  EXPECT_EQ(old.stoppingRule, "tol-means");
  EXPECT_EQ(bitsOf(old.stoppingValue), bitsOf(1e-6));
}

// Values whose text is easy to get wrong.
const double kAwkward[] = {
    0.0,
    -0.0,
    std::numeric_limits<double>::denorm_min(),            // 4.9406564584124654e-324
    -std::numeric_limits<double>::denorm_min(),
    fromBits(0x000fffffffffffffULL),                      // the largest subnormal
    fromBits(0x0000000000000003ULL),
    DBL_MIN,
    DBL_MAX,
    -DBL_MAX,
    std::nextafter(DBL_MAX, 0.0),
    0.1,
    0.30000000000000004,                                  // 0.1 + 0.2: needs 17 digits
    1.0 / 3.0,
    2.0 / 3.0,
    std::nextafter(1.0, 2.0),                             // 1.0000000000000002
    std::nextafter(1.0, 0.0),                             // 0.99999999999999989
    9007199254740993.0,                                   // 2^53 + 1 rounds to 2^53
    9007199254740994.0,
    1e23,                                                 // 9.9999999999999992e22
    8.41e21,
    5e-324 * 12345,
    2.2250738585072011e-308,                              // just below DBL_MIN
    123456789012345678.0,
    -1.7976931348623157e308,
    4.35,                                                 // 4.3499999999999996
    1e-7,
    1e300 * 1e8,                                          // 1e308
    std::ldexp(1.0, -1022) * (1 + DBL_EPSILON),
};

// Puts each value into the fields whose range admits it, sends the model through text and back,
// and then checks the number's text on its own with strtod. The second check matters because a
// writer and reader that shared one rounding error would still agree with each other.
TEST(ModelFile, AwkwardDoublesReadBackToTheSameBits) {
  for (double value : kAwkward) {
    // Hexfloat shows the exact value in a failure message; the default decimal output would print
    // neighbours such as 1.0 and 1.0000000000000002 alike.
    SCOPED_TRACE(::testing::Message() << std::hexfloat << value);
    SavedModel model = smallModel();
    model.means = {value, -value, value, 0.5};
    // Weights and the change may be zero but not negative, so they take the absolute value. Means
    // have no such limit and take both signs.
    model.weights = {std::fabs(value), 0.5};
    const double positive = std::fabs(value);
    // A variance must be above 0, so for 0.0 and -0.0 the 1.0 stands in; otherwise the writer
    // would refuse the model and nothing would be compared.
    model.variances = {positive > 0 ? positive : 1.0, 2.0};
    model.change = positive;
    const std::string text = mixfit::modelFileText(model);
    expectSameModel(mixfit::parseModelFileText(text, "m.json"), model);

    // The text of each value, read by the C library as any other reader would, is the value.
    const std::string token = nlohmann::json(value).dump();
    EXPECT_EQ(bitsOf(std::strtod(token.c_str(), nullptr)), bitsOf(value)) << token;
    // Shortest round trip or 17 significant digits at most.
    std::size_t digits = 0;
    // Counts the digits before the exponent; without an exponent find_first_of gives npos and
    // substr takes the whole token. A leading zero counts as well: 0.30000000000000004 has that
    // zero and 17 significant digits, which makes 18, just at the limit.
    for (char ch : token.substr(0, token.find_first_of("eE"))) digits += ch >= '0' && ch <= '9';
    EXPECT_LE(digits, 18u) << token;  // 17 digits, and ".0" after an integral value
  }
}

// Draws bit patterns, not numbers from a range, so that subnormals and very large and very small
// exponents come up. The generator has a fixed seed, so a failure comes back with the same values
// on the next run.
TEST(ModelFile, RandomDoublesReadBackToTheSameBits) {
  std::mt19937_64 random(20261226);
  SavedModel model = smallModel();
  // 50 coordinates times 40 components give the 2000 means filled below. The loop limits repeat
  // these numbers, so they have to be changed together or the writer refuses the model for its
  // counts.
  model.dimension = 50;
  model.clusterCount = 40;
  for (int round = 0; round < 25; ++round) {
    model.means.clear();
    model.weights.clear();
    model.variances.clear();
    while (model.means.size() < 2000) {
      const double value = fromBits(random());
      // About one pattern in 2048 has all exponent bits set and is an infinity or a NaN, which the
      // writer refuses. Such a draw is skipped and the loop goes on until 2000 finite values are
      // there.
      if (std::isfinite(value)) model.means.push_back(value);
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int c = 0; c < 40; ++c) {
      // The 40 weights are drawn independently and do not add up to 1. The round trip still
      // succeeds, so a test here need not normalise its weights.
      model.weights.push_back(unit(random));
      // Taking the absolute value clears the sign bit, so half of the patterns need not be thrown
      // away. The loop below draws again for zero, infinity and NaN, which are not valid
      // variances.
      double variance = std::fabs(fromBits(random()));
      while (!std::isfinite(variance) || variance == 0) variance = std::fabs(fromBits(random()));
      model.variances.push_back(variance);
    }
    expectSameModel(mixfit::parseModelFileText(mixfit::modelFileText(model), "m.json"), model);
  }
}

// Fixes the layout byte by byte: one field per line, short arrays without spaces, one line per
// component's mean and a newline at the end. Integral doubles keep their ".0", whereas counts such
// as iterations do not. No field of the model options appears, since smallModel does not set them.
TEST(ModelFile, TextIsOneJsonObjectInTheFieldOrder) {
  const std::string text = mixfit::modelFileText(smallModel());
  EXPECT_EQ(text,
            "{\n"
            "  \"format\": \"mixfit-model\",\n"
            "  \"version\": 1,\n"
            "  \"dimension\": 2,\n"
            "  \"clusterCount\": 2,\n"
            "  \"weights\": [0.25,0.75],\n"
            "  \"variances\": [1.5,0.5],\n"
            "  \"means\": [\n"
            "    [1.0,2.0],\n"
            "    [-3.0,4.5]\n"
            "  ],\n"
            "  \"iterations\": 7,\n"
            "  \"change\": 3e-07,\n"
            "  \"trainingFile\": \"train.txt\",\n"
            "  \"trainingRows\": 10,\n"
            "  \"programVersion\": \"1.0.0\"\n"
            "}\n");
}

// A text built from the small model's, with one field's value replaced (or the field removed,
// when the value is empty).
std::string withField(const std::string& name, const std::string& value) {
  // The small model lacks the fields of the model options, so adding one of them here tests the
  // refusal of a field that needs a covariance, while withPolicyField tests a wrong value of the
  // same field.
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(
      mixfit::modelFileText(smallModel()));
  if (value.empty()) {
    document.erase(name);
  } else {
    document[name] = nlohmann::ordered_json::parse(value);
  }
  return document.dump();
}

// The small model's text with `from` replaced by `to`.
std::string replaced(const std::string& from, const std::string& to) {
  // Edits the text itself and does not parse it, which is needed for numbers such as 1e999: the
  // JSON library would already refuse them as an argument of withField.
  std::string text = mixfit::modelFileText(smallModel());
  // Only the first occurrence is replaced, and `from` must match the writer's exact spelling, such
  // as "[0.25,0.75]" without a space. If it is not found, std::string::replace throws
  // std::out_of_range, so a changed layout shows up as an error and not as an unedited file.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The message need only be the beginning of the real one, so that details added by the JSON
// library may follow it.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;  // after "m.json: "
};

// Runs malformed texts through the reader and demands the specific message, not merely a refusal.
// This makes the order of the reader's checks part of the test. With the dimension 2147483647, for
// instance, the message is about component 0 holding 2 values, so the claimed size is compared
// with the data that is there.
TEST(ModelFile, MalformedFilesAreRefusedWithTheirFault) {
  // The table is built in full before the first case runs, so an exception from one of the helpers
  // ends the test without any case being tried. The cases with cut, trailing or non-UTF-8 bytes
  // change the finished string, because no JSON document could be dumped in that form.
  const Refusal refusals[] = {
      {"empty", "", "the model file is not JSON: "},
      {"covariance_unknown", withPolicyField("covariance", "\"fuller\""),
       "the covariance \"fuller\" is not shaped, spherical, diagonal, tied or full"},
      {"policy_without_covariance", withPolicyField("covariance", ""),
       "the field \"init\" needs the field \"covariance\""},
      {"no_start", withPolicyField("start", ""), "misses the field \"start\""},
      {"no_log_likelihood", withPolicyField("logLikelihood", ""),
       "misses the field \"logLikelihood\""},
      {"log_likelihood_shaped", withPolicyField("covariance", "\"shaped\""),
       "the field \"logLikelihood\" needs a normalised covariance"},
      {"log_likelihood_text", withPolicyField("logLikelihood", "\"x\""),
       "\"logLikelihood\" is not a number"},
      {"diagonal_variances_flat", withPolicyField("variances", "[1,2]"),
       "the variances of component 0 is not an array"},
      {"diagonal_variances_width", withPolicyField("variances", "[[1,2],[3]]"),
       "the variances of component 1 holds 1 value for dimension 2"},
      {"diagonal_variances_rows", withPolicyField("variances", "[[1,2]]"),
       "it holds 1 row of variances for clusterCount 2"},
      {"diagonal_variance_zero", withPolicyField("variances", "[[1,2],[3,0]]"),
       "the variance of component 1, coordinate 1 is not positive and finite (0.0)"},
      {"row_weights_shaped", withField("rowWeights", "{\"file\":\"w\",\"sum\":2.0}"),
       "the field \"rowWeights\" needs the field \"covariance\""},
      {"row_weights_sum_zero", withPolicyField("rowWeights", "{\"file\":\"w\",\"sum\":0.0}"),
       "the row weights' sum 0.0 is not a finite number above 0"},
      {"row_weights_extra", withPolicyField("rowWeights", "{\"file\":\"w\",\"sum\":1,\"x\":1}"),
       "\"rowWeights\" is not an object of file (or column) and sum"},
      {"stopping_shaped", withField("stopping", "{\"rule\":\"tol\",\"value\":0.001}"),
       "the field \"stopping\" needs a normalised covariance"},
      {"lower_bound_shaped", withField("lowerBound", "-1"),
       "the field \"lowerBound\" needs a normalised covariance"},
      {"stopping_rule_unknown", withPolicyField("stopping", "{\"rule\":\"x\",\"value\":1}"),
       "the stopping rule \"x\" is not \"tol\" or \"tol-means\""},
      {"stopping_extra", withPolicyField("stopping", "{\"rule\":\"tol\",\"value\":1,\"x\":1}"),
       "\"stopping\" is not an object of rule and value"},
      {"stopping_value_text", withPolicyField("stopping", "{\"rule\":\"tol\",\"value\":\"a\"}"),
       "\"value\" is not a number"},
      {"stopping_default_written",
       withPolicyField("stopping", "{\"rule\":\"tol-means\",\"value\":1e-6}"),
       "the stopping rule tol-means 1e-6 is not written"},
      {"stopping_tol_without_lower_bound",
       withPolicyField("stopping", "{\"rule\":\"tol\",\"value\":0.001}"),
       "misses the field \"lowerBound\" (the stopping rule is tol)"},
      {"lower_bound_without_tol", withPolicyField("lowerBound", "-1"),
       "the field \"lowerBound\" needs the stopping rule tol"},
      {"stopping_means_zero",
       withPolicyField("stopping", "{\"rule\":\"tol-means\",\"value\":0}"),
       "the stopping value 0.0 is not finite and above 0"},
      {"init_unknown", withPolicyField("init", "\"sideways\""),
       "the init \"sideways\" is not a start of this program"},
      {"seed_negative", withPolicyField("seed", "-1"), "\"seed\" is not a whole number"},
      {"restarts_zero", withPolicyField("restarts", "0"), "the restarts are not at least 1"},
      {"min_variance_negative", withPolicyField("minVariance", "-1"),
       "the minVariance -1.0 is not finite and at least 0"},
      {"start_extra", withPolicyField("start", "{\"weights\":[0.5,0.5],\"variances\":[[1,1],[1,1]],\"means\":[[0,0],[1,1]],\"x\":1}"),
       "\"start\" has the unknown field \"x\""},
      {"start_weights_count", withPolicyField("start", "{\"weights\":[1],\"variances\":[[1,1],[1,1]],\"means\":[[0,0],[1,1]]}"),
       "the start weights are not an array of clusterCount numbers"},
      {"start_variance_zero", withPolicyField("start", "{\"weights\":[0.5,0.5],\"variances\":[[1,1],[0,1]],\"means\":[[0,0],[1,1]]}"),
       "the start variance 2 is not positive and finite (0.0)"},
      {"start_mean_width", withPolicyField("start", "{\"weights\":[0.5,0.5],\"variances\":[[1,1],[1,1]],\"means\":[[0,0],[1]]}"),
       "the start mean of component 1 holds 1 value for dimension 2"},
      {"sums_ordered_written", withPolicyField("sums", "\"ordered\""),
       "the sums \"ordered\" are not \"blocked\""},
      {"selection_not_increasing", withPolicyField("selection", "[{\"k\":2,\"logLikelihood\":1.0,\"bic\":1.0,\"iterations\":1},{\"k\":2,\"logLikelihood\":1.0,\"bic\":1.0,\"iterations\":1}]"),
       "the k of the selection do not increase from 1"},
      {"selection_without_chosen_k", withPolicyField("selection", "[{\"k\":1,\"logLikelihood\":1.0,\"bic\":1.0,\"iterations\":1}]"),
       "the selection does not list the clusterCount 2"},
      {"selection_entry_short", withPolicyField("selection", "[{\"k\":1}]"),
       "an entry of \"selection\" is not an object of k, logLikelihood, bic and iterations"},
      {"selection_shaped", withField("selection", "[]"),
       "the field \"selection\" needs a normalised covariance"},
      {"not_json", "hello", "the model file is not JSON: "},
      {"truncated", mixfit::modelFileText(smallModel()).substr(0, 100),
       "the model file is not JSON: "},
      {"trailing_bytes", mixfit::modelFileText(smallModel()) + "x",
       "the model file is not JSON: "},
      {"array", "[1,2]", "the model file is not a JSON object"},
      {"no_format", "{}", "not a mixfit model file (no \"format\" field)"},
      {"other_format", withField("format", "\"other\""),
       "not a mixfit model file (format \"other\", expected \"mixfit-model\")"},
      {"format_number", withField("format", "3"), "not a mixfit model file (format 3"},
      {"newer_version", withField("version", "2"),
       "model file version 2 is newer than this program reads (1)"},
      {"version_zero", withField("version", "0"), "the version 0 is not a whole number from 1"},
      {"version_text", withField("version", "\"1\""), "the version \"1\" is not a whole number"},
      {"no_version", withField("version", ""), "misses the field \"version\""},
      {"extra_field", withField("colour", "\"blue\""), "has the unknown field \"colour\""},
      {"no_weights", withField("weights", ""), "misses the field \"weights\""},
      {"no_change", withField("change", ""), "misses the field \"change\""},
      {"no_program_version", withField("programVersion", ""),
       "misses the field \"programVersion\""},
      {"twice", "{\"format\":\"mixfit-model\",\"format\":\"mixfit-model\"}",
       "the field \"format\" appears twice"},
      {"dimension_zero", withField("dimension", "0"), "\"dimension\" is not a whole number from 1"},
      {"dimension_fraction", withField("dimension", "2.5"), "\"dimension\" is not a whole number"},
      {"dimension_huge", withField("dimension", "4294967296"),
       "\"dimension\" is not a whole number from 1 to 2147483647"},
      {"cluster_count_negative", withField("clusterCount", "-1"),
       "\"clusterCount\" is not a whole number from 1"},
      {"weights_count", withField("weights", "[1]"), "it holds 1 weight for clusterCount 2"},
      {"variances_count", withField("variances", "[1,2,3]"),
       "it holds 3 variances for clusterCount 2"},
      {"means_count", withField("means", "[[1,2]]"), "it holds 1 mean for clusterCount 2"},
      {"mean_width", withField("means", "[[1,2],[3]]"),
       "the mean of component 1 holds 1 value for dimension 2"},
      {"claimed_dimension_huge", withField("dimension", "2147483647"),
       "the mean of component 0 holds 2 values for dimension 2147483647"},
      {"mean_not_array", withField("means", "[[1,2],3]"),
       "the mean of component 1 is not an array"},
      {"weights_not_array", withField("weights", "{}"), "\"weights\" is not an array"},
      {"weight_text", withField("weights", "[0.5,\"x\"]"), "weight 1 is not a number"},
      {"weight_null", withField("weights", "[null,0.5]"), "weight 0 is not a number (null)"},
      {"weight_overflows", replaced("[0.25,0.75]", "[1e999,0.75]"),
       "the model file holds a number that no double holds (number overflow parsing '1e999')"},
      {"weight_negative", withField("weights", "[-0.5,0.5]"),
       "the weight of component 0 is not finite and at least 0 (-0.5)"},
      {"variance_zero", withField("variances", "[1,0]"),
       "the variance of component 1 is not positive and finite (0.0)"},
      {"variance_negative", withField("variances", "[-1,1]"),
       "the variance of component 0 is not positive and finite (-1.0)"},
      {"variance_overflows", replaced("[1.5,0.5]", "[1.5,-1e400]"),
       "the model file holds a number that no double holds"},
      {"mean_overflows", replaced("[-3.0,4.5]", "[-3.0,1e309]"),
       "the model file holds a number that no double holds"},
      {"change_overflows", replaced("3e-07", "3e+700"),
       "the model file holds a number that no double holds"},
      {"mean_text", withField("means", "[[1,2],[3,true]]"),
       "the mean of component 1: value 1 is not a number (true)"},
      {"nan_literal", "{\"format\":\"mixfit-model\",\"version\":1,\"x\":NaN}",
       "the model file is not JSON: "},
      {"iterations_negative", withField("iterations", "-3"),
       "\"iterations\" is not a whole number of at least 0 (-3)"},
      {"training_rows_fraction", withField("trainingRows", "1.5"),
       "\"trainingRows\" is not a whole number of at least 0 (1.5)"},
      {"change_text", withField("change", "\"small\""), "\"change\" is not a number"},
      {"change_negative", withField("change", "-1"),
       "the change -1.0 is not finite and at least 0"},
      {"training_file_number", withField("trainingFile", "3"), "\"trainingFile\" is not a string"},
      {"invalid_utf8", withField("trainingFile", "\"a\"").replace(
                           withField("trainingFile", "\"a\"").find("\"a\""), 3, "\"\xff\""),
       "the model file is not JSON: "},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    try {
      mixfit::parseModelFileText(refusal.text, "m.json");
      // Reached only when the parser returns normally. It does not end the test, so the cases
      // after it still run.
      ADD_FAILURE() << "accepted";
    } catch (const MixfitError& error) {
      // Only MixfitError is caught. An exception of the JSON library that got through the parser
      // would not be handled here and would fail the test, so the reader has to translate its
      // errors.
      EXPECT_EQ(error.exitStatus(), mixfit::kExitDataError);
      const std::string message = error.what();
      // With the start position 0, rfind can match only at the very beginning: it returns 0 when
      // the message starts with the expected text and npos otherwise.
      EXPECT_EQ(message.rfind("m.json: " + refusal.message, 0), 0u) << message;
    }
  }
}

// Checks that the writer applies its rules before it touches the disk's existing model: a valid
// file is written first, then refused models are aimed at the same path, and the file is read
// again after each attempt.
TEST(ModelFile, ValuesAFitCannotGiveAreNeverWritten) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInfinity = std::numeric_limits<double>::infinity();
  // Applies one change to a fresh small model, so that an entry of the table differs from a valid
  // model in a single respect and the refusal must come from that.
  auto with = [](auto change) {
    SavedModel model = smallModel();
    change(model);
    return model;
  };
  // Three kinds of fault: values that are not finite, a variance of zero, and counts that disagree
  // with the vectors, such as 1 weight or 3 means for two components of dimension 2.
  const SavedModel refused[] = {
      with([&](SavedModel& m) { m.means[3] = kNaN; }),
      with([&](SavedModel& m) { m.means[0] = -kInfinity; }),
      with([&](SavedModel& m) { m.variances[1] = 0.0; }),
      with([&](SavedModel& m) { m.variances[0] = kInfinity; }),
      with([&](SavedModel& m) { m.weights[1] = kNaN; }),
      with([&](SavedModel& m) { m.change = kNaN; }),
      with([&](SavedModel& m) { m.weights.pop_back(); }),
      with([&](SavedModel& m) { m.means.pop_back(); }),
      with([&](SavedModel& m) { m.dimension = 0; }),
  };
  // The process id keeps test processes that run at the same time apart. The folder must hold
  // nothing else, because its entries are counted at the end.
  const std::filesystem::path folder = ::testing::TempDir() + "mixfit_model_file_" +
                                       std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "m.json").string();
  mixfit::writeModelFile(path, smallModel());
  // The reference is what the file gave before the refused writes, so the later comparisons speak
  // about the file and not about the model in memory.
  const SavedModel before = mixfit::readModelFile(path);
  for (const SavedModel& model : refused) {
    EXPECT_THROW(mixfit::modelFileText(model), MixfitError);
    try {
      mixfit::writeModelFile(path, model);
      ADD_FAILURE() << "written";
    } catch (const MixfitError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(path + ": the model cannot be saved: ", 0), 0u)
          << error.what();
    }
    expectSameModel(mixfit::readModelFile(path), before);
  }
  // Nothing but the model file is left in its folder: no temporary file survives.
  std::size_t entries = 0;
  // The count has to come before the folder is removed. The loop variable is not read, hence the
  // attribute that silences the compiler's warning.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove_all(folder);
}

// The write is compared only up to the opening bracket, leaving the system's reason free, while
// the read is compared in full and so relies on the system's English text for a missing file.
TEST(ModelFile, FailuresNameTheFile) {
  try {
    mixfit::writeModelFile("/nonexistent-folder/m.json", smallModel());
    ADD_FAILURE() << "written";
  } catch (const MixfitError& error) {
    EXPECT_EQ(std::string(error.what())
                  .rfind("/nonexistent-folder/m.json: cannot create the model file (", 0),
              0u)
        << error.what();
  }
  try {
    mixfit::readModelFile("/nonexistent-folder/m.json");
    ADD_FAILURE() << "read";
  } catch (const MixfitError& error) {
    EXPECT_EQ(std::string(error.what()),
              "/nonexistent-folder/m.json: cannot read the model file (No such file or directory)");
  }
}

TEST(ModelFile, FileNamesThatAreNotUtf8AreWrittenReadably) {
  SavedModel model = smallModel();
  // The byte 0xff never occurs in UTF-8, and JSON text has to be UTF-8. The writer puts U+FFFD in
  // its place, which is the three bytes ef bf bd expected below, so such a name does not read back
  // unchanged. The escape \xff ends at the dot because a dot is not a hexadecimal digit.
  model.trainingFile = "data-\xff.txt";
  const SavedModel back = mixfit::parseModelFileText(mixfit::modelFileText(model), "m.json");
  EXPECT_EQ(back.trainingFile, "data-\xef\xbf\xbd.txt");
}

}  // namespace

// A full fit of the model options over two coordinates (or, `tied`, the tied model's one matrix).
SavedModel matrixModel(bool tied) {
  // Matrices are stored in `variances` row by row, dimension x dimension values for each: 4 values
  // for the tied model, whose one matrix serves both components, and 8 for the full one. The start
  // matrices have the same shape.
  SavedModel model = policyModel();
  model.covariance = tied ? "tied" : "full";
  model.sums = "ordered";
  model.regCovar = 1e-6;
  model.selection.clear();
  // Entries 1 and 2 are the mirrored pair and must be equal. The matrix is positive definite: 2.0
  // x 1/3 - 0.3 x 0.3 is about 0.58, above 0.
  model.variances = {2.0, 0.30000000000000004, 0.30000000000000004, 1.0 / 3.0};
  model.startVariances = {4.0, -1.5, -1.5, 2.5};
  if (!tied) {
    // The second component's matrix, which only the full model has. Its diagonal holds 1e-300 and
    // a subnormal of about 6.1e-320, so the test for positive definiteness must accept tiny
    // variances as long as they are above 0.
    model.variances.insert(model.variances.end(), {1e-300, 0.0, 0.0, 5e-324 * 12345});
    model.startVariances.insert(model.startVariances.end(), {1.0, 0.5, 0.5, 1.0});
  }
  return model;
}

// The matrix model's text with one covariance entry of the fitted matrices replaced.
std::string withCovarianceEntry(bool tied, std::size_t row, std::size_t column, const char* value) {
  nlohmann::ordered_json document =
      nlohmann::ordered_json::parse(mixfit::modelFileText(matrixModel(tied)));
  // In a tied file "covariances" is the matrix itself; in a full file it is a list of matrices,
  // and component 0 is taken. It has to be a reference, since a copy would leave the document
  // unchanged. Only one entry is set, so an edit off the diagonal leaves its mirror image as it
  // was and makes the matrix unsymmetric.
  nlohmann::ordered_json& matrix = tied ? document["covariances"] : document["covariances"][0];
  matrix[row][column] = nlohmann::ordered_json::parse(value);
  return document.dump();
}

TEST(ModelFile, CovarianceMatricesReadBackToTheBitAndMirrored) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied" : "full");
    const SavedModel model = matrixModel(tied);
    const std::string text = mixfit::modelFileText(model);
    EXPECT_NE(text.find("\"covariances\": [\n"), std::string::npos);
    // The opening quote makes this search exact: without it "variances" would be found inside
    // "covariances". As the whole text is searched, the start must not use the plain field either.
    EXPECT_EQ(text.find("\"variances\""), std::string::npos);
    EXPECT_NE(text.find("\"regCovar\": 1e-06"), std::string::npos);
    EXPECT_EQ(text.find("componentTotalEpsilon"), std::string::npos);
    expectSameModel(mixfit::parseModelFileText(text, "m.json"), model);
    SavedModel withEpsilon = model;
    withEpsilon.componentTotalEpsilon = true;
    const std::string epsilonText = mixfit::modelFileText(withEpsilon);
    // The flag is written only when it is true, directly after regCovar. When it is false the
    // field is missing, as the search on the unchanged model above shows.
    EXPECT_NE(epsilonText.find("\"regCovar\": 1e-06,\n  \"componentTotalEpsilon\": true,"),
              std::string::npos);
    expectSameModel(mixfit::parseModelFileText(epsilonText, "m.json"), withEpsilon);
    // The choice of models' table reads back too.
    SavedModel chosen = model;
    // The second entry names the model's own covariance and clusterCount, which the reader insists
    // on. The values are checked one by one below because expectSameModel does not look at this
    // table.
    chosen.modelSelection = {{"spherical", 2, -300.5, 620.25, 4}, {chosen.covariance, 2, -280.0, 600.0, 9}};
    const SavedModel read = mixfit::parseModelFileText(mixfit::modelFileText(chosen), "m.json");
    ASSERT_EQ(read.modelSelection.size(), 2u);
    EXPECT_EQ(read.modelSelection[1].covariance, chosen.covariance);
    EXPECT_EQ(read.modelSelection[0].bic, 620.25);
    EXPECT_EQ(read.modelSelection[1].iterations, 9u);
    // Another tool's matrix, symmetric within 1e-12: accepted, its lower triangle kept.
    const SavedModel nearly =
        mixfit::parseModelFileText(withCovarianceEntry(tied, 0, 1, "0.3000000000000001"), "m.json");
    // The edited entry at row 0, column 1 differs from its mirror by about 6e-17, far inside the
    // tolerance. Both places then read as the value from row 1, column 0, so the matrix in memory
    // is symmetric to the bit.
    EXPECT_EQ(bitsOf(nearly.variances[1]), bitsOf(0.30000000000000004));
    EXPECT_EQ(bitsOf(nearly.variances[2]), bitsOf(0.30000000000000004));
  }
  // The tied matrix has its rows directly below the field, indented by four spaces, with no
  // further list for components around them.
  const std::string tiedText = mixfit::modelFileText(matrixModel(true));
  EXPECT_NE(tiedText.find("\"covariances\": [\n    [2.0,0.30000000000000004],\n"), std::string::npos)
      << tiedText;
}

TEST(ModelFile, CovarianceMatricesWithFaultsAreRefused) {
  struct Refusal {
    const char* name;
    std::string text;
    const char* message;
  };
  // For changes that go beyond one entry, such as dropping a row or renaming a field. The document
  // is valid before `change` runs, so the refusal follows from that edit.
  auto withDocument = [](bool tied, const std::function<void(nlohmann::ordered_json&)>& change) {
    nlohmann::ordered_json document =
        nlohmann::ordered_json::parse(mixfit::modelFileText(matrixModel(tied)));
    change(document);
    return document.dump();
  };
  // The numbers reach one particular check. With 0.01 at row 1, column 1, the second Cholesky step
  // gives 0.01 - 0.09 / 2 = -0.035, reported as step 1 counting from 0. The start case sets both
  // mirrored entries to 3.0, so the matrix passes as symmetric and then fails with 1 - 9 = -8.
  const std::vector<Refusal> refusals = {
      {"not_symmetric", withCovarianceEntry(false, 0, 1, "0.31"),
       "the covariance of component 0 is not symmetric: row 1, column 0 holds 0.30000000000000004 "
       "and row 0, column 1 0.31"},
      {"tied_not_symmetric", withCovarianceEntry(true, 1, 0, "0.2"),
       "the tied covariance is not symmetric"},
      {"not_positive_definite", withCovarianceEntry(false, 1, 1, "0.01"),
       "the covariance of component 0 is not positive definite (its Cholesky factor's step 1 gives "},
      {"variance_not_positive", withCovarianceEntry(true, 0, 0, "-2.0"),
       "the tied covariance of every component has the variance -2.0 at coordinate 0"},
      {"row_too_short",
       withDocument(false, [](auto& d) { d["covariances"][1][0] = nlohmann::ordered_json::parse("[1.0]"); }),
       "the covariance 1 of component 0 holds 1 value for dimension 2"},
      {"too_few_matrices",
       withDocument(false, [](auto& d) { d["covariances"].erase(1); }),
       "the covariances are not an array of clusterCount matrices"},
      {"tied_wrong_rows",
       withDocument(true, [](auto& d) { d["covariances"].erase(1); }),
       "the tied covariance is not an array of dimension rows"},
      {"variances_instead",
       withDocument(false, [](auto& d) { d["variances"] = d["covariances"]; d.erase("covariances"); }),
       "misses the field \"covariances\""},
      {"both_fields",
       withDocument(true, [](auto& d) { d["variances"] = d["covariances"]; }),
       "the field \"variances\" is not one of the tied and full models'"},
      {"start_not_positive_definite",
       withDocument(false, [](auto& d) { d["start"]["covariances"][1][0][1] = 3.0; d["start"]["covariances"][1][1][0] = 3.0; }),
       "the start covariance of component 1 is not positive definite"},
      {"reg_covar_zero", withDocument(true, [](auto& d) { d["regCovar"] = 0.0; }),
       "the regCovar 0 is not written"},
      {"component_total_epsilon_false",
       withDocument(true, [](auto& d) { d["componentTotalEpsilon"] = false; }),
       "the field \"componentTotalEpsilon\" is written only as true"},
      {"model_selection_without_the_chosen",
       withDocument(false, [](auto& d) {
         // The entry has the right k of 2 but names "tied" while the model is full, so the refusal
         // shows that covariance and k must match in the same entry.
         d["modelSelection"] = nlohmann::ordered_json::parse(
             R"([{"covariance":"tied","k":2,"logLikelihood":-1.0,"bic":3.0,"iterations":1}])");
       }),
       "the model selection does not list the covariance and clusterCount of the model"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    try {
      mixfit::parseModelFileText(refusal.text, "m.json");
      ADD_FAILURE() << "accepted";
    } catch (const MixfitError& error) {
      EXPECT_EQ(error.exitStatus(), mixfit::kExitDataError);
      const std::string message = error.what();
      // The conversion to std::string is needed because this local Refusal holds its message as a
      // char pointer, and two pointers cannot be joined with +.
      EXPECT_EQ(message.rfind(std::string("m.json: ") + refusal.message, 0), 0u) << message;
    }
  }
}
