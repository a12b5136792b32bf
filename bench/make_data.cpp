// Writes a seeded training file and, optionally, a test file of the same mixture.
//
//   mixfit-make-data --rows N --dimension D --clusters K [--seed S] [--digits P]
//                    --train PATH [--test PATH --test-rows M]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "data_gen.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: mixfit-make-data --rows N --dimension D --clusters K [--seed S]\n"
               "                        [--digits P] --train PATH [--test PATH --test-rows M]\n");
  std::exit(2);
}

unsigned long long number(const char* text) {
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') usage();
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  mixfit::bench::DataShape shape;
  std::string train, test;
  std::size_t testRows = 0;
  for (int a = 1; a < argc; ++a) {
    const std::string flag = argv[a];
    if (a + 1 >= argc) usage();
    const char* value = argv[++a];
    if (flag == "--rows") shape.rows = number(value);
    else if (flag == "--dimension") shape.dimension = number(value);
    else if (flag == "--clusters") shape.clusters = number(value);
    else if (flag == "--seed") shape.seed = number(value);
    else if (flag == "--digits") shape.digits = static_cast<int>(number(value));
    else if (flag == "--train") train = value;
    else if (flag == "--test") test = value;
    else if (flag == "--test-rows") testRows = number(value);
    else usage();
  }
  if (train.empty() || shape.rows == 0 || shape.dimension == 0 || shape.digits < 1 ||
      shape.digits > 17 || (!test.empty() && testRows == 0)) {
    usage();
  }
  try {
    auto data = mixfit::bench::generate(shape);
    std::size_t bytes = mixfit::bench::writeTrainingFile(train, data, shape);
    std::printf("%s: %zu rows x %zu values, %zu bytes\n", train.c_str(), shape.rows,
                shape.dimension, bytes);
    if (!test.empty()) {
      // Same clusters (the seed fixes them), other rows: the generator is rerun with more rows
      // and the test file takes the rows after the training ones.
      mixfit::bench::DataShape both = shape;
      both.rows = shape.rows + testRows;
      data = mixfit::bench::generate(both);
      mixfit::bench::GeneratedData tail;
      tail.values.assign(data.values.begin() + static_cast<long>(shape.rows * shape.dimension),
                         data.values.end());
      tail.cluster.assign(data.cluster.begin() + static_cast<long>(shape.rows), data.cluster.end());
      mixfit::bench::DataShape testShape = shape;
      testShape.rows = testRows;
      bytes = mixfit::bench::writeTestFile(test, tail, testShape);
      std::printf("%s: %zu records, %zu bytes\n", test.c_str(), testRows, bytes);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mixfit-make-data: %s\n", error.what());
    return 1;
  }
  return 0;
}
