// mixfit._mixfit: the program's readers, fit, scoring and writers over numpy arrays.
//
// Every function runs the library code the programs run (the parallel training reader, the test
// reader, the default fit of the run's record, the model layer's fit request and log density,
// scoreRows, io's model file conversion and result writer), so its numbers are the program's to
// the bit at every thread count. This file spells the keywords, converts numpy arrays and turns
// faults into Python exceptions; the GIL is released while files are read or written and while
// a fit or a scoring runs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "borrowed_rows.hpp"
#include "io/data_files.hpp"
#include "io/data_formats.hpp"
#include "io/model_file.hpp"
#include "io/result_writer.hpp"
#include "io/saved_fit.hpp"
#include "model/covariance_matrix.hpp"
#include "model/covariance_policy.hpp"
#include "model/em_fit.hpp"
#include "model/fit_request.hpp"
#include "model/fit_warnings.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/log_density.hpp"
#include "model/mixture_sample.hpp"
#include "model/mixfit_error.hpp"
#include "model/policy_fit.hpp"
#include "parallel/processor_count.hpp"
#include "parallel/thread_pool.hpp"

#ifndef MIXFIT_VERSION
// A build that defines MIXFIT_VERSION itself keeps its own value; this fallback is what the
// module's __version__ shows otherwise.
#define MIXFIT_VERSION "unknown"
#endif

namespace py = pybind11;

namespace mixfit::python {
namespace {

// Exported as the module attribute EPSILON and read nowhere else in these functions, so a new
// value here would change what Python is told but not when a fit stops.
constexpr double kEpsilon = 1e-6;  // the program's convergence threshold (EPSILON)
// Upper limit for a count given by the caller. The processor count that threadCount uses for
// threads=None is not compared with it.
constexpr std::size_t kMostThreads = 1024;

// Faults found with the GIL released, turned into Python exceptions by the translator below.
struct FileProblem {  // -> OSError with filename
  std::string message;
  std::string path;
  // An errno value, or 0 when the failure has no system code. The exception translator builds
  // OSError in two different ways depending on this.
  int error = 0;
};
// Keeps a failed fit apart from the other uses of MixfitError: the same C++ type coming from a
// reader ends as ValueError and from a writer as OSError, so fitQuietly rewraps it in this type.
struct FitFailure {  // -> mixfit.FitError
  std::string message;
};
// Carries no text because a Python signal handler may have raised an exception of its own
// choosing, and that pending exception has to reach the caller unchanged.
struct Interrupted {};  // a Python error (KeyboardInterrupt) is already set

py::object fitErrorType;

// Being noreturn, it lets a check be written as one statement with no return after it. Code that
// runs with the GIL released throws std::invalid_argument instead, which pybind11 also turns into
// ValueError.
[[noreturn]] void throwValueError(const std::string& message) { throw py::value_error(message); }

// --- arguments -----------------------------------------------------------------------------

std::size_t threadCount(const std::optional<long long>& threads) {
  // None means the processors this process may run on, asked again at every call.
  if (!threads) return availableProcessorCount();
  // The test is made on the signed value, so -1 is refused with its own text rather than cast to a
  // huge unsigned count.
  if (*threads < 1 || *threads > static_cast<long long>(kMostThreads)) {
    throwValueError("threads must be 1 to " + std::to_string(kMostThreads) + ", not " +
                    std::to_string(*threads));
  }
  return static_cast<std::size_t>(*threads);
}

using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The array `value` as C-ordered float64 rows of `name`: converted (one copy) only when it is not
// already that. Refuses other shapes, an empty array and values that are not finite.
Matrix rowsOf(const py::handle& value, const char* name, std::optional<std::size_t> width = {}) {
  // A first conversion without a target type, so that the dtype and shape the caller really passed
  // can be judged. Converting to float64 straight away would force the cast and, for instance,
  // drop the imaginary part of complex numbers.
  py::array any = py::array::ensure(value);
  if (!any) throwValueError(std::string(name) + " must be a two-dimensional array of numbers");
  // Floats of any size, signed and unsigned integers and booleans pass, True counting as 1. Text,
  // complex and object arrays stop here.
  const auto kind = any.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    throwValueError(std::string(name) + " must hold real numbers, not dtype " +
                    py::str(any.dtype()).cast<std::string>());
  }
  // Must come before shape(1) is read, since a one-dimensional array has no such axis.
  if (any.ndim() != 2) {
    throwValueError(std::string(name) + " must be two-dimensional (rows, dimension), not " +
                    std::to_string(any.ndim()) + "-dimensional");
  }
  // For an array that is already C-ordered float64 this is a second reference to the same object,
  // so the caller's memory is used in place. The returned handle has to stay alive as long as its
  // raw data pointer is in use.
  Matrix rows = Matrix::ensure(any);
  if (!rows) throw py::error_already_set();
  const std::size_t count = static_cast<std::size_t>(rows.shape(0));
  const std::size_t columns = static_cast<std::size_t>(rows.shape(1));
  // A shape such as (0, 3) or (5, 0) is refused here, so callers can rely on at least one row and
  // one column, and the division by columns further down cannot be by zero.
  if (count == 0 || columns == 0) {
    throwValueError(std::string(name) + " is empty: shape (" + std::to_string(count) + ", " +
                    std::to_string(columns) + ")");
  }
  if (width && columns != *width) {
    throwValueError(std::string(name) + " has " + std::to_string(columns) +
                    " columns; the model's dimension is " + std::to_string(*width));
  }
  const double* values = rows.data();
  // One past the last index stands for "nothing found". For a 4 by 3 array it starts at 12, and a
  // bad value can be at most at index 11.
  std::size_t bad = count * columns;
  {
    // The scan reads plain memory through a pointer taken beforehand and touches no Python object,
    // so other Python threads may run during a long one. The reference in `rows` keeps the memory
    // alive.
    py::gil_scoped_release release;
    for (std::size_t index = 0; index < count * columns; ++index) {
      if (!std::isfinite(values[index])) {
        bad = index;
        break;
      }
    }
  }
  if (bad != count * columns) {
    // The flat index splits back into a position by the row length: with 3 columns, index 7 is row
    // 7 / 3 = 2, column 7 % 3 = 1. The GIL is held again here, as py::repr needs.
    throwValueError(std::string(name) + " holds " + py::repr(py::float_(values[bad])).cast<std::string>() +
                    " at row " + std::to_string(bad / columns) + ", column " +
                    std::to_string(bad % columns) + ": every value must be finite");
  }
  return rows;
}

// --- arrays over tables ------------------------------------------------------------------------

// The first `rows` rows of `table` as a (rows, width) array that owns the table: no copy.
py::array_t<double> arrayOwning(RowTable&& table, std::size_t rows) {
  // The table moves to the heap so that its life can be tied to the array instead of to this call.
  // The width is read from the moved table afterwards, since the argument has given up its
  // contents.
  auto* owned = new RowTable(std::move(table));
  // As the array's base object, the capsule deletes the table when the last array or view over it
  // is gone. Without a base, pybind11 would copy the values.
  py::capsule keeper(owned, [](void* pointer) { delete static_cast<RowTable*>(pointer); });
  const auto width = static_cast<py::ssize_t>(owned->width());
  // The view may be shorter than the table: the readers pass one row less than it holds, and the
  // end-of-file row stays in memory behind the view. Strides are in bytes, so a width of 3 gives
  // 24 from row to row and 8 from value to value.
  return py::array_t<double>({static_cast<py::ssize_t>(rows), width},
                             {static_cast<py::ssize_t>(sizeof(double)) * width,
                              static_cast<py::ssize_t>(sizeof(double))},
                             owned->data(), keeper);
}

// Copies, unlike arrayOwning, so an array handed to Python can be changed without touching the
// model's own parameters.
py::array_t<double> vectorArray(const std::vector<double>& values) {
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  // An empty vector may return a null data pointer, which memcpy must not be given even for 0
  // bytes.
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return out;
}

// Takes exactly `count` numbers in one dimension, so a (k, 1) array is refused. It does not look
// at the values: modelFromArrays tests for finite and positive ones itself.
std::vector<double> vectorOf(const py::handle& value, const char* name, std::size_t count) {
  auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
  if (!array || array.ndim() != 1 || static_cast<std::size_t>(array.shape(0)) != count) {
    throwValueError(std::string(name) + " must be a one-dimensional array of " +
                    std::to_string(count) + " numbers");
  }
  return {array.data(), array.data() + count};
}

// --- files ----------------------------------------------------------------------------------

// Refuses a path that cannot be opened for reading, or is a directory, with the system's reason.
void requireReadable(const std::string& path) {
  // Opening the file first gives the system's own error code for a missing or forbidden path. The
  // descriptor serves this test alone; the readers receive the path and not the descriptor.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw FileProblem{std::strerror(errno), path, errno};
  struct stat status {};
  // On Linux a directory opens successfully for reading, so the open above does not catch it.
  // Should fstat fail, the path is let through and the reader has its say.
  const bool directory = ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
  ::close(descriptor);
  if (directory) throw FileProblem{std::strerror(EISDIR), path, EISDIR};
}

// The readers print their read message on standard output for a file that cannot be read; a
// module says it by its exception instead, so the message is held back while they run.
class QuietStandardOutput {
public:
  // With a null buffer std::cout discards what is written to it. The lock is taken before the
  // buffer is swapped, because members are initialised in the order of their declaration.
  QuietStandardOutput() : lock_(mutex()), saved_(std::cout.rdbuf(nullptr)) {}
  // Setting the buffer also clears the error state that the null buffer left on the stream. This
  // runs before lock_ is destroyed, so the next reader finds the real buffer in place.
  ~QuietStandardOutput() { std::cout.rdbuf(saved_); }

private:
  // One mutex for the whole process, since std::cout is shared and reads run without the GIL. If
  // two overlapped, the second would save the first one's null buffer and put it back last,
  // leaving standard output silent. The price is that reads through this module take turns.
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  // Has to stay declared before saved_: the order of declaration is what puts the lock ahead of
  // the swap.
  std::lock_guard<std::mutex> lock_;
  std::streambuf* saved_;
};

// The input format of format=, header=, columns= and label_column= (a name, or a column number
// from 1 as on the command line).
InputFormat inputFormatOf(const std::string& format, const std::optional<bool>& header,
                          const std::optional<std::vector<std::string>>& columns,
                          const std::optional<py::object>& labelColumn) {
  // For "text" the format field keeps the value InputFormat starts with, and the test for a
  // delimited format below relies on that value being DataFormat::text.
  InputFormat input;
  if (format == "csv") {
    input.format = DataFormat::csv;
  } else if (format == "tsv") {
    input.format = DataFormat::tsv;
  } else if (format != "text") {
    throwValueError("format must be 'text', 'csv' or 'tsv', not '" + format + "'");
  }
  const bool delimited = input.format != DataFormat::text;
  // Asks whether the options were given, not what they hold, so header=False with format="text" is
  // refused as well.
  if (!delimited && (header || columns || labelColumn)) {
    throwValueError("header, columns and label_column need format='csv' or 'tsv'");
  }
  // Left alone when the caller gave no header, so that the default choice, detection, stays in
  // force.
  if (header) input.header = *header ? HeaderChoice::present : HeaderChoice::absent;
  if (columns) input.columns = *columns;
  if (labelColumn) {
    if (py::isinstance<py::int_>(*labelColumn)) {
      const long long number = labelColumn->cast<long long>();
      if (number < 1) throwValueError("label_column numbers count from 1, not " + std::to_string(number));
      // A number travels as its decimal text, so label_column=3 and label_column="3" ask for the
      // same thing.
      input.labelColumn = std::to_string(number);
    } else {
      input.labelColumn = labelColumn->cast<std::string>();
    }
  }
  return input;
}

// Arguments are turned into C++ values first, the file is read with the GIL released, and the
// table becomes an array once the GIL is back. A malformed file leaves as ValueError and one that
// cannot be read as OSError.
py::array_t<double> readTraining(const std::string& path, std::optional<long long> threads,
                                 const std::string& format, std::optional<bool> header,
                                 std::optional<std::vector<std::string>> columns,
                                 std::optional<py::object> labelColumn) {
  // A bad thread count or format is reported before the file is touched, so it wins over a missing
  // file.
  const std::size_t workers = threadCount(threads);
  const InputFormat input = inputFormatOf(format, header, columns, labelColumn);
  // Declared outside the released block because arrayOwning, which creates Python objects, needs
  // the rows after the GIL is held again.
  RowTable rows;
  std::size_t used = 0;
  {
    py::gil_scoped_release release;
    // Runs before the reader, whose own message about an unreadable file is silenced below; this
    // is where the caller gets the system's reason.
    requireReadable(path);
    GaussianMixture model;
    ThreadPool pool(workers);
    try {
      QuietStandardOutput quiet;
      TrainingFileFacts facts;
      std::vector<std::string> names;
      readTrainingData(model, path, input, pool, facts, names);
    } catch (const MixfitError& error) {
      // A standard exception needs no GIL to be thrown, and pybind11 reports it as ValueError with
      // the same text.
      throw std::invalid_argument(error.what());
    }
    // A reader that returns without throwing and leaves no rows could not read the file. The test
    // also protects the subtraction on the next line, which would wrap round to a huge count at 0
    // rows.
    if (model.trainRows.empty()) throw FileProblem{"the file cannot be read", path, 0};
    used = model.trainRows.rowCount() - 1;  // the end-of-file row takes no part
    rows = std::move(model.trainRows);
  }
  return arrayOwning(std::move(rows), used);
}

// The same steps as readTraining, with the dimension given by the caller and a label kept beside
// each row. The labels become Python strings after the GIL is held again.
py::tuple readTest(const std::string& path, long long dimension, const std::string& format,
                   std::optional<bool> header, std::optional<std::vector<std::string>> columns,
                   std::optional<py::object> labelColumn) {
  // The upper limit matters because the value is narrowed to 32 bits below: 2**32 + 3 would
  // otherwise be read as dimension 3.
  if (dimension < 1 || dimension > std::numeric_limits<std::int32_t>::max()) {
    throwValueError("dimension must be at least 1, not " + std::to_string(dimension));
  }
  const InputFormat input = inputFormatOf(format, header, columns, labelColumn);
  RowTable rows;
  LabelTable labels;
  {
    py::gil_scoped_release release;
    requireReadable(path);
    GaussianMixture model;
    model.dimension = static_cast<std::int32_t>(dimension);
    try {
      QuietStandardOutput quiet;
      ThreadPool pool(1);
      std::vector<std::string> names;
      readTestData(model, path, input, pool, nullptr, names);
    } catch (const MixfitError& error) {
      throw std::invalid_argument(error.what());
    }
    if (model.testRows.empty()) throw FileProblem{"the file cannot be read", path, 0};
    rows = std::move(model.testRows);
    labels = std::move(model.testLabels);
  }
  // At least one row is there after the check above, so this cannot wrap. The last record is the
  // end-of-file one, and its label is left out of the list together with its row.
  const std::size_t used = rows.rowCount() - 1;
  py::list names;
  for (std::size_t j = 0; j < used; ++j) {
    const std::string_view label = labels[j];
    // A byte that is not valid UTF-8 becomes a lone surrogate, 0xFF for instance U+DCFF, instead
    // of raising. writeResult encodes with the same error handler and so gets the byte back.
    PyObject* text = PyUnicode_DecodeUTF8(label.data(), static_cast<py::ssize_t>(label.size()),
                                          "surrogateescape");
    if (text == nullptr) throw py::error_already_set();
    // The decoder returns a new reference, so it is taken over rather than counted a second time;
    // borrowing here would leak every label.
    names.append(py::reinterpret_steal<py::object>(text));
  }
  return py::make_tuple(arrayOwning(std::move(rows), used), names);
}

// Shapes, counts and labels are checked before the file is opened for writing. The numbers
// themselves are not tested for being finite, unlike those that go through rowsOf, so a NaN
// posterior is passed on to the writer.
void writeResult(const std::string& path, const py::handle& valuesObject, const py::list& labelsObject,
                 const py::handle& posteriorsObject) {
  py::array valuesAny = py::array::ensure(valuesObject);
  Matrix values = Matrix::ensure(valuesAny);
  Matrix posteriors = Matrix::ensure(py::array::ensure(posteriorsObject));
  if (!values || values.ndim() != 2) throwValueError("values must be a (records, dimension) array");
  if (!posteriors || posteriors.ndim() != 2) {
    throwValueError("posteriors must be a (records, clusterCount) array");
  }
  const std::size_t records = static_cast<std::size_t>(values.shape(0));
  // The three inputs are matched by position, record j being row j of both arrays and label j, so
  // their lengths have to agree.
  if (static_cast<std::size_t>(posteriors.shape(0)) != records || py::len(labelsObject) != records) {
    throwValueError("values, labels and posteriors must hold the same number of records: " +
                    std::to_string(records) + ", " + std::to_string(py::len(labelsObject)) + ", " +
                    std::to_string(posteriors.shape(0)));
  }
  LabelTable labels;
  for (std::size_t j = 0; j < records; ++j) {
    py::handle label = labelsObject[j];
    // Checked by hand so that the error can name the position of the label; the encoder below
    // would raise a general TypeError.
    if (!PyUnicode_Check(label.ptr())) {
      throwValueError("label " + std::to_string(j) + " is not a string");
    }
    PyObject* bytes = PyUnicode_AsEncodedString(label.ptr(), "utf-8", "surrogateescape");
    if (bytes == nullptr) throw py::error_already_set();
    // Owns the encoded bytes for this pass of the loop. The text view below points into them and
    // is valid no longer than that.
    py::bytes owned = py::reinterpret_steal<py::bytes>(bytes);
    char* data = nullptr;
    py::ssize_t size = 0;
    PyBytes_AsStringAndSize(owned.ptr(), &data, &size);
    const std::string_view text(data, static_cast<std::size_t>(size));
    // Fields in a result line are separated by single spaces, so a label such as "a b" would read
    // back as two fields and an empty one as none.
    if (text.empty() || text.find_first_of(" \t\n\r\v\f") != std::string_view::npos) {
      throwValueError("label " + std::to_string(j) + " (" + py::repr(label).cast<std::string>() +
                      ") must be one token: not empty, no whitespace");
    }
    labels.append(text);
  }
  const std::size_t d = static_cast<std::size_t>(values.shape(1));
  const std::size_t k = static_cast<std::size_t>(posteriors.shape(1));
  // From here on no Python object is used. Being declared after the arrays, the release is undone
  // before they are destroyed, so their reference counts change with the GIL held, also when an
  // exception leaves the function.
  py::gil_scoped_release release;
  try {
    // The program's writer, its lines formed on the processors this process may run on.
    BorrowedRows valueRows(values.data(), records, d);
    BorrowedRows posteriorRows(posteriors.data(), records, k);
    ThreadPool pool(availableProcessorCount());
    writeResultLines(path, valueRows.table(), records, labels, posteriorRows.table(), pool);
  } catch (const MixfitError& error) {
    // Error code 0 because MixfitError brings a text but no errno that could be passed on.
    throw FileProblem{error.what(), path, 0};
  }
}

// --- the model ------------------------------------------------------------------------------

struct Model {
  RowTable means;  // k rows of d values
  // k, or k * d for the diagonal model, k * d * d for full and tied (the tied matrix k times)
  std::vector<double> variances;
  CovarianceKind covariance = CovarianceKind::shaped;
  bool byPolicy = false;  // fitted by the policy loop (as the program with model options)
  // Stays empty for the shaped model, which Python sees as None.
  std::optional<double> logLikelihood;  // of the normalised models' fits
  std::optional<double> lowerBound;     // the tol rule's last mean log-likelihood per row
  std::vector<double> weights;
  std::uint64_t iterations = 0;
  // Filled by the default fit and by a loaded file; a policy fit leaves it at 0.
  double change = 0.0;
  // Rows that took part in the fit: with weights=, those of weight 0 are not counted.
  std::uint64_t trainingRows = 0;
  // Empty after fit(), which sees an array and no file name. It comes from a loaded model file or
  // from an assignment in Python.
  std::string trainingFile;
  // For a fit of the model options: what the model file records of it (the start, the seed,
  // the k selection table...), by io's recordFit, or as the file it was loaded from holds it.
  SavedModel policyRecord;
  std::string sums = "ordered";  // the order of the sums of the default fit
  // Not part of the model file: load() gives true, and pickling carries the flag beside the file's
  // text.
  bool converged = true;  // false when the iteration limit ended the fit (limit_ends_fit)
  bool unchanged = false;  // the fit ended on parameters that an iteration gave back unchanged
  std::vector<ComponentCountFit> componentCounts;  // select_k's table, in increasing k
  // Collected while the GIL is released and raised by fit() later, since Python's warning
  // machinery needs the GIL.
  std::vector<std::string> fitWarnings;  // the program's warnings after the fit, to be raised

  // Both sizes are read from the means table, so there is no separate count that could disagree
  // with it.
  std::size_t dimension() const { return means.width(); }
  std::size_t clusterCount() const { return means.rowCount(); }
};

// Gives the refusals one form, the keyword first, for example "restarts: 'x' is not a whole
// number".
[[noreturn]] void refuseOption(const std::string& name, const std::string& problem) {
  throwValueError(name + ": " + problem);
}

// Python's bool is a subclass of int and would pass the int test, so True is excluded by name. A
// numpy.float64 passes because it derives from Python's float; a numpy.float32 does not.
bool isNumber(const py::handle& value) {  // a float or an int, not a bool
  return (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) && !PyBool_Check(value.ptr());
}

// The modelling keywords as the model layer's request, with the command line's meanings; its
// refusals (checkFitRequest) in the keywords' words. The refusal of sums="blocked" with a
// policy fit is returned rather than raised: fit() raises it after its own checks of threads
// and sums, in that order.
FitRequest fitRequest(const std::string& covariance, const std::string& init, const py::handle& seed,
                      const py::handle& restarts, const py::handle& minVariance,
                      const py::handle& selectK, const py::handle& tol, const py::handle& tolMeans,
                      const std::string& sums, FitRefusal& refusal,
                      const py::handle& regCovar = py::float_(0.0)) {
  FitRequest request;
  const auto kind = covarianceNamed(covariance);
  if (!kind) refuseOption("covariance", "unknown model '" + covariance + "' (shaped, spherical, diagonal, tied or full)");
  request.covariance = *kind;
  const auto start = startNamed(init);
  // StartKind::given is a start the model layer knows but init cannot ask for: it needs
  // parameters, which arrive through the start keyword.
  if (!start || *start == StartKind::given) {
    refuseOption("init", "unknown start '" + init +
                             "' (first-rows, kmeans++, kmeans, random, kmeans++-rows or "
                             "random-rows)");
  }
  request.start = *start;
  // Reads a keyword that must be a whole number within a range. The range is compared on Python
  // integers, so 2**70 is refused with the range in the message instead of failing in the
  // conversion to 64 bits.
  const auto whole = [](const char* name, const py::handle& value, unsigned long long lowest,
                        unsigned long long highest) -> unsigned long long {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
      refuseOption(name, "'" + py::str(value).cast<std::string>() + "' is not a whole number");
    }
    const py::int_ number = py::reinterpret_borrow<py::int_>(value);
    const bool inRange = number >= py::int_(lowest) && number <= py::int_(highest);
    if (!inRange) {
      refuseOption(name, "'" + py::str(value).cast<std::string>() + "' is out of range: " +
                             std::to_string(lowest) + " to " + std::to_string(highest));
    }
    // Cannot overflow, since the comparison above has already put the value within 64 bits.
    return number.cast<unsigned long long>();
  };
  request.seed = whole("seed", seed, 0, UINT64_MAX);
  // An explicit seed=0 looks the same as no seed, so it is accepted together with
  // init="first-rows", while seed=5 there is refused.
  request.seedGiven = request.seed != 0;  // 0 is the keyword's default
  request.restarts = static_cast<std::size_t>(whole("restarts", restarts, 1, 1000000));
  {
    // The -1 stands for "not a number", which lets the single test below refuse text, booleans,
    // negative values, NaN and infinities with one message.
    const double value = isNumber(minVariance) ? py::cast<double>(minVariance) : -1.0;
    if (!std::isfinite(value) || value < 0.0) {
      refuseOption("min_variance", "'" + py::str(minVariance).cast<std::string>() +
                                       "' is not a finite number of at least 0");
    }
    request.minVariance = value;
  }
  {
    const double value = isNumber(regCovar) ? py::cast<double>(regCovar) : -1.0;
    if (!std::isfinite(value) || value < 0.0) {
      refuseOption("reg_covar", "'" + py::str(regCovar).cast<std::string>() +
                                    "' is not a finite number of at least 0");
    }
    request.regCovar = value;
  }
  if (!selectK.is_none()) request.selectK = static_cast<std::size_t>(whole("select_k", selectK, 1, INT32_MAX));
  // A tolerance that is not a number is refused after the start's refusals, before the rule's.
  const bool tolIsNumber = tol.is_none() || isNumber(tol);
  const bool tolMeansIsNumber = tolMeans.is_none() || isNumber(tolMeans);
  // A tolerance that is not a number stays unset, so checkFitRequest judges the rest of the
  // request without it and the complaint about its type follows further down. A negative number is
  // stored, as refusing it is checkFitRequest's task.
  if (!tol.is_none() && tolIsNumber) request.tolerance = py::cast<double>(tol);
  if (!tolMeans.is_none() && tolMeansIsNumber) request.meansTolerance = py::cast<double>(tolMeans);
  // Any text other than "blocked" counts as ordered at this point; fitQuietly refuses unknown
  // words later, after it has checked the threads.
  request.sums = sums == "blocked" ? SumOrder::blocked : SumOrder::ordered;
  // Called once, when every field it may look at is set. Its single answer is then examined in two
  // switches, so that the "is not a number" refusals of the tolerances fall between them.
  refusal = checkFitRequest(request);
  constexpr const char* kShapedRule =
      "needs covariance \"spherical\", \"diagonal\", \"tied\" or \"full\": the shaped model stops "
      "when its means move less than 1e-6 in all";
  // No case needs a break, because refuseOption does not return. The refusals about tolerances and
  // sums go through the default and wait for the code below.
  switch (refusal) {
    case FitRefusal::selectKShaped:
      refuseOption("select_k", "needs covariance \"spherical\", \"diagonal\", \"tied\" or \"full\": "
                               "the shaped model's density does not integrate to one, so its "
                               "likelihoods cannot be compared across component counts");
    case FitRefusal::regCovarShaped:
      refuseOption("reg_covar", "needs covariance \"spherical\", \"diagonal\", \"tied\" or "
                                "\"full\": the shaped model's variances follow its own rule");
    case FitRefusal::restartsWithoutRandom:
      refuseOption("restarts", "needs a random init (\"kmeans++\", \"kmeans\", \"random\"...): the "
                               "first-rows start is the same every time");
    case FitRefusal::seedWithoutRandom:
      refuseOption("seed", "needs a random init (\"kmeans++\", \"kmeans\", \"random\"...)");
    default: break;
  }
  if (!tolIsNumber) refuseOption("tol", "'" + py::str(tol).cast<std::string>() + "' is not a number");
  if (!tolMeansIsNumber) {
    refuseOption("tol_means", "'" + py::str(tolMeans).cast<std::string>() + "' is not a number");
  }
  // A refusal without a case here, such as blockedSums, goes back to the caller in `refusal`;
  // whoever calls fitRequest has to look at it.
  switch (refusal) {
    case FitRefusal::bothTolerances:
      refuseOption("tol", "not with tol_means: each is a stopping rule, and a fit has one");
    case FitRefusal::toleranceShaped: refuseOption("tol", kShapedRule);
    case FitRefusal::meansToleranceShaped: refuseOption("tol_means", kShapedRule);
    case FitRefusal::toleranceNegative:
      refuseOption("tol", "'" + py::str(tol).cast<std::string>() +
                              "' is not a finite number of at least 0");
    case FitRefusal::meansToleranceNotPositive:
      refuseOption("tol_means", "'" + py::str(tolMeans).cast<std::string>() +
                                    "' is not a finite number greater than 0");
    default: break;
  }
  return request;
}

// Ctrl-C between iterations, in every fit.
void checkSignals(std::size_t, double) {
  // The fit runs with the GIL released, and Python's signal check needs it. Python runs signal
  // handlers in its main thread, so a fit started from another Python thread is not stopped by
  // this check.
  py::gil_scoped_acquire acquire;
  // The Python error stays set while the C++ exception unwinds through the fit; the translator
  // then leaves it as it is.
  if (PyErr_CheckSignals() != 0) throw Interrupted{};
}

MixtureParameters parametersOf(const Model& model);

// The row weights of fit(weights=): a one-dimensional array of n finite numbers of at least 0,
// as doubles (-0 as 0).
std::vector<double> rowWeightsOf(const py::handle& value, std::size_t n) {
  py::array any = py::array::ensure(value);
  if (!any) throwValueError("weights must be a one-dimensional array of numbers");
  const auto kind = any.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    throwValueError("weights must hold real numbers, not dtype " +
                    py::str(any.dtype()).cast<std::string>());
  }
  if (any.ndim() != 1 || static_cast<std::size_t>(any.shape(0)) != n) {
    throwValueError("weights must hold one number per row of X (" + std::to_string(n) + ")");
  }
  const auto doubles = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(any);
  if (!doubles) throw py::error_already_set();
  std::vector<double> weights(doubles.data(), doubles.data() + n);
  for (std::size_t j = 0; j < n; ++j) {
    // Written as a negated comparison so that NaN, for which every ordering is false, is refused
    // too. Infinity passes that half and is caught by isfinite.
    if (!(weights[j] >= 0.0) || !std::isfinite(weights[j])) {
      throwValueError("weights[" + std::to_string(j) + "] is " +
                      py::str(py::float_(weights[j])).cast<std::string>() +
                      ": every weight must be a finite number of at least 0");
    }
    // Looks idle but is not: -0.0 compares equal to 0.0, and the assignment replaces it with the
    // positive zero.
    if (weights[j] == 0.0) weights[j] = 0.0;
  }
  return weights;
}

// Does everything except raise the warnings. All arguments are checked first with the GIL held, in
// an order that decides which fault a caller sees; then the GIL is released and either the policy
// fit or the default fit runs to the end.
Model fitQuietly(const py::handle& x, long long clusterCount, std::optional<long long> threads,
          std::optional<long long> maxIterations, const std::string& sums,
          const std::string& covariance, const std::string& init, const py::handle& seed,
          const py::handle& restarts, const py::handle& minVariance, const py::handle& selectK,
          const py::handle& tol, const py::handle& tolMeans, const Model* start, bool startOnly,
          bool limitEndsFit, std::optional<double> previousLowerBound, bool restartsByLowerBound,
          const py::handle& weights, const py::handle& regCovar, bool componentTotalEpsilon) {
  FitRefusal refusal = FitRefusal::none;
  FitRequest request = fitRequest(covariance, init, seed, restarts, minVariance, selectK, tol,
                                  tolMeans, sums, refusal, regCovar);
  // Tested before start= enters the request, so a start on its own does not make this keyword
  // acceptable.
  if (componentTotalEpsilon && !request.usesPolicyFit()) {
    refuseOption("component_total_epsilon", "needs a fit of the model options (covariance, init, ...)");
  }
  request.componentTotalEpsilon = componentTotalEpsilon;
  if (start != nullptr) {
    // A given start: the model's parameters, of the covariance model asked for.
    if (start->covariance != request.covariance) {
      refuseOption("start", std::string("the model is ") + covarianceName(start->covariance) +
                                ", not the " + covarianceName(request.covariance) +
                                " model covariance asks for");
    }
    // The default text cannot be told from the same text given explicitly, so start= with
    // init="first-rows" passes.
    if (init != "first-rows") refuseOption("start", "not with init: the model gives the start");
    if (!selectK.is_none()) refuseOption("start", "not with select_k: the model has one k");
    request.start = StartKind::given;
    // A copy of the parameters, so the fit does not depend on the caller's Model object once the
    // GIL is released.
    request.givenStart = std::make_shared<const MixtureParameters>(parametersOf(*start));
    request.previousLowerBound = previousLowerBound;
  } else if (previousLowerBound) {
    refuseOption("previous_lower_bound", "needs start, the fit it continues");
  }
  request.startOnly = startOnly;
  request.limitEndsEveryFit = limitEndsFit;
  request.restartsByLowerBound = restartsByLowerBound;
  // The default fit at the end of this function does not look at startOnly; without this refusal
  // the caller would get a finished fit in place of the start.
  if (startOnly && !request.usesPolicyFit()) {
    refuseOption("start_only", "needs a fit of the model options (covariance, init, ...)");
  }
  const std::size_t workers = threadCount(threads);
  if (sums != "ordered" && sums != "blocked") {
    throwValueError("sums must be \"ordered\" or \"blocked\", not \"" + sums + "\"");
  }
  if (refusal == FitRefusal::blockedSums) {
    throwValueError("sums=\"blocked\" applies to the default model only so far, as the "
                    "program's MIXFIT_SUMS=blocked: leave sums \"ordered\" with the model options");
  }
  // Zero is refused because an iteration limit of 0 means "no limit" in the request, the opposite
  // of what a caller would expect.
  if (maxIterations && *maxIterations < 1) {
    throwValueError("max_iterations must be at least 1 (None: no limit), not " +
                    std::to_string(*maxIterations));
  }
  Matrix values = rowsOf(x, "X");
  std::size_t n = static_cast<std::size_t>(values.shape(0));
  const std::size_t d = static_cast<std::size_t>(values.shape(1));
  // Row weights, as the program's --weights: a row of weight 0 leaves X, the same bits as an X
  // without it.
  const bool weighted = !weights.is_none();
  // Points at the rows that are fitted: the caller's array, or keptValues once rows of weight 0
  // have been dropped.
  const double* firstValue = values.data();
  std::vector<double> rowWeights, keptValues;
  double weightTotal = 0.0;
  if (weighted) {
    if (!covariancePolicy(request.covariance).normalised()) {
      throwValueError("weights needs a normalised model (covariance=\"spherical\" or "
                      "\"diagonal\"): the shaped model's density does not integrate to one");
    }
    rowWeights = rowWeightsOf(weights, n);
    std::size_t kept = 0;
    // Squeezes out the rows of weight 0 in one pass. Weights 2, 0, 3 become 2, 3 with a total of
    // 5, and rows 0 and 2 are copied to keptValues. Writing to rowWeights[kept] is harmless to
    // later passes because kept is at most j.
    for (std::size_t j = 0; j < n; ++j) {
      if (rowWeights[j] == 0.0) continue;
      keptValues.insert(keptValues.end(), values.data() + j * d, values.data() + (j + 1) * d);
      rowWeights[kept++] = rowWeights[j];
      weightTotal += rowWeights[j];
    }
    rowWeights.resize(kept);
    // When no row was dropped the caller's array is still the one fitted, and the copy goes
    // unused.
    if (kept < n) {
      // Lowering n here makes the later checks and the recorded number of training rows count the
      // kept rows: with 5 rows of which 2 have weight 0, cluster_count may be at most 3.
      n = kept;
      firstValue = keptValues.data();
    }
    if (n < 2) {
      throwValueError("the fit needs at least 2 rows of weight above 0, X holds " +
                      std::to_string(n));
    }
  }
  if (n < 2) throwValueError("the fit needs at least 2 data rows, X holds " + std::to_string(n));
  // The test for less than 1 comes first, so the cast to unsigned is not reached by a negative
  // number.
  if (clusterCount < 1 || static_cast<unsigned long long>(clusterCount) > n) {
    throwValueError("cluster_count " + std::to_string(clusterCount) + " is out of range: X allows 1 to " +
                    std::to_string(n));
  }
  const std::size_t k = static_cast<std::size_t>(clusterCount);
  // Compared after X is known, since the start's dimension has to equal the number of columns and
  // its component count the one asked for.
  if (request.givenStart && (request.givenStart->componentCount() != k ||
                             request.givenStart->means.width() != d)) {
    throwValueError("start: the model has " + std::to_string(request.givenStart->componentCount()) +
                    " components of dimension " + std::to_string(request.givenStart->means.width()) +
                    "; the fit asks for " + std::to_string(k) + " of dimension " + std::to_string(d));
  }
  request.iterationLimit = maxIterations ? static_cast<std::size_t>(*maxIterations) : 0;
  // A fit that the limit ends fails among restarts too, as it always has here.
  request.limitEndsComparedFits = false;

  Model model;
  model.trainingRows = n;
  // Held until the function is left. Faults from here on are thrown as plain C++ types that need
  // no Python, and the translator deals with them once the GIL is back.
  py::gil_scoped_release release;
  // Borrows the memory behind firstValue. `values` and keptValues are declared earlier and so
  // outlive this table; neither may be changed or resized while it exists.
  BorrowedRows rows(firstValue, n, d);
  // Every row of X takes part: there is no end-of-file row, and the last starting mean can be
  // at most row n - 1.
  TrainingRows training{rows.table(), n, n, firstValue[n * d - 1]};
  if (weighted) {
    // A pointer into rowWeights, which must not be resized from here to the end of the fit.
    training.weights = rowWeights.data();
    training.weightTotal = weightTotal;
  }
  ThreadPool pool(workers);
  if (request.usesPolicyFit()) {
    FitResult result;
    try {
      result = runFitRequest(pool, training, k, request, oneProcess(), FitHooks{{}, &checkSignals});
    } catch (const MixfitError& error) {
      // MixfitError is the one type rewrapped; the Interrupted that checkSignals throws passes
      // through untouched.
      throw FitFailure{error.what()};
    }
    // What the program's model file records of such a fit.
    recordFit(model.policyRecord, request, result);
    if (!startOnly) {
      // The program's warnings after such a fit, the rows named "X".
      const char* remedies = remediesForStart(request.start);
      // Numbers per component as the warning code needs them: 6 variances for 3 components give 2,
      // the diagonal model in two dimensions. The test for 0 avoids a division by zero when the
      // result reports no components.
      const std::size_t perComponent =
          result.k == 0 ? 1 : result.parameters.variances.size() / result.k;
      const FittedComponents fitted{result.parameters.means, result.parameters.variances,
                                    perComponent};
      // Has to run before the means, variances and weights are moved out of the result below.
      for (const auto& text :
           {equalComponentsWarning("X", fitted, StartingMeans(result.start.means), remedies),
            smallComponentsWarning("X", result.parameters.weights, n, remedies)}) {
        if (text) model.fitWarnings.push_back(*text);
      }
    }
    if (weighted) {
      // No file: the record keeps the sum of the array's weights.
      model.policyRecord.rowWeighted = true;
      // Set after recordFit has filled the record, so that it cannot overwrite the two weight
      // fields.
      model.policyRecord.weightSum = weightTotal;
    }
    // With select_k the kept fit may have fewer components than cluster_count. Nothing needs
    // adjusting for that, because Model counts the rows of this table.
    model.means = std::move(result.parameters.means);
    model.variances = std::move(result.parameters.variances);
    model.weights = std::move(result.parameters.weights);
    model.iterations = result.iterations;
    model.covariance = request.covariance;
    // posteriors() and savedOf() branch on this flag, so it has to be set for each fit that comes
    // this way.
    model.byPolicy = true;
    model.converged = result.converged;
    model.unchanged = result.unchanged;
    model.componentCounts = result.componentCounts;
    if (covariancePolicy(request.covariance).normalised()) model.logLikelihood = result.logLikelihood;
    // Kept for the tol rule alone, where it can be handed to a later fit as previous_lower_bound.
    // After another stopping rule Python sees None.
    if (result.stopping.kind == StoppingKind::likelihoodChange) model.lowerBound = result.lowerBound;
    return model;
  }
  // The default fit, as the program's record runs it.
  GaussianMixture fitted;
  // Limit, sum order and observer are set before initialize and train, so that they are in force
  // for the whole fit.
  fitted.setIterationLimit(request.iterationLimit);
  fitted.setSumOrder(request.sums);
  fitted.setIterationObserver(&checkSignals);
  fitted.initialize(static_cast<std::int32_t>(k), training, oneProcess(), &pool);
  // Has to be taken between initialize and train: training replaces the means, and the warning
  // about equal components needs to know where they began.
  const StartingMeans startingMeans(fitted);
  try {
    fitted.train(pool, training, oneProcess());
  } catch (const MixfitError& error) {
    throw FitFailure{error.what()};
  }
  // The program's warnings after the default fit, the rows named "X".
  for (const auto& text :
       {equalComponentsWarning("X", FittedComponents{fitted.means, fitted.variances, 1},
                               startingMeans, nullptr),
        smallComponentsWarning("X", fitted.weights, n,
                               "put one row of each cluster first, or ask for fewer components")}) {
    if (text) model.fitWarnings.push_back(*text);
  }
  // The moves empty `fitted`, so they come after the warnings, which still read its parameters.
  model.means = std::move(fitted.means);
  model.variances = std::move(fitted.variances);
  model.weights = std::move(fitted.weights);
  model.iterations = fitted.trainedIterations;
  model.change = fitted.finalChange;
  model.sums = sums;
  return model;
}

// fitQuietly, then the program's warnings after the fit as warnings.warn (UserWarning), the
// text the program prints after "mixfit: warning: ".
Model fit(const py::handle& x, long long clusterCount, std::optional<long long> threads,
          std::optional<long long> maxIterations, const std::string& sums,
          const std::string& covariance, const std::string& init, const py::handle& seed,
          const py::handle& restarts, const py::handle& minVariance, const py::handle& selectK,
          const py::handle& tol, const py::handle& tolMeans, const Model* start, bool startOnly,
          bool limitEndsFit, std::optional<double> previousLowerBound, bool restartsByLowerBound,
          const py::handle& weights, const py::handle& regCovar, bool componentTotalEpsilon) {
  // The GIL is held again once this returns, and the loop below depends on that.
  Model model = fitQuietly(x, clusterCount, threads, maxIterations, sums, covariance, init, seed,
                           restarts, minVariance, selectK, tol, tolMeans, start, startOnly,
                           limitEndsFit, previousLowerBound, restartsByLowerBound, weights,
                           regCovar, componentTotalEpsilon);
  for (const std::string& text : model.fitWarnings) {
    // A nonzero result means the user's warning filter turned the warning into an error. The
    // exception already set is then raised and the fitted model is given up.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
  }
  return model;
}

// Makes an independent copy and touches no Python object, so it may be called with the GIL held,
// as fitQuietly does, or released, as the scoring functions do.
MixtureParameters parametersOf(const Model& model) {
  MixtureParameters parameters;
  parameters.means.reset(model.dimension());
  for (std::size_t c = 0; c < model.clusterCount(); ++c) parameters.means.appendRow(model.means[c]);
  parameters.variances = model.variances;
  parameters.weights = model.weights;
  return parameters;
}

py::array_t<double> posteriors(const Model& model, const py::handle& t, std::optional<long long> threads) {
  const std::size_t workers = threadCount(threads);
  // Passing the model's dimension makes a T with the wrong number of columns fail here, before any
  // row is scored.
  Matrix values = rowsOf(t, "T", model.dimension());
  const std::size_t n = static_cast<std::size_t>(values.shape(0));
  RowTable out;
  {
    py::gil_scoped_release release;
    BorrowedRows rows(values.data(), n, model.dimension());
    ThreadPool pool(workers);
    if (model.byPolicy) {
      // As the program scores the test file after a fit with model options (scoreByPolicy).
      posteriorPass(pool, covariancePolicy(model.covariance), rows.table(), n, parametersOf(model), out);
    } else {
      scoreRows(pool, rows.table(), n, model.means, model.variances, model.weights, out);
    }
  }
  // Takes over the table the scoring filled, so the posteriors reach Python without being copied.
  return arrayOwning(std::move(out), n);
}

py::array_t<double> logDensity(const Model& model, const py::handle& t, std::optional<long long> threads) {
  const std::size_t workers = threadCount(threads);
  Matrix values = rowsOf(t, "T", model.dimension());
  const std::size_t n = static_cast<std::size_t>(values.shape(0));
  // Created while the GIL is held, as allocating a numpy array requires. The worker threads then
  // write through the raw pointer taken from it.
  py::array_t<double> out(static_cast<py::ssize_t>(n));
  double* result = out.mutable_data();
  {
    py::gil_scoped_release release;
    BorrowedRows rows(values.data(), n, model.dimension());
    ThreadPool pool(workers);
    logDensityOfRows(pool, model.covariance, rows.table(), n, parametersOf(model), result);
  }
  return out;
}

bool holdsMatrices(const Model& model);

// Checks the parameters as strictly as scoring needs: finite means and weights, positive finite
// variances, positive definite matrices. The result has no iterations, no training rows and no fit
// record.
Model modelFromArrays(const py::handle& meansObject, const py::handle& variancesObject,
                      const py::handle& weightsObject, const std::string& covariance) {
  Matrix means = rowsOf(meansObject, "means");
  const std::size_t k = static_cast<std::size_t>(means.shape(0));
  const std::size_t d = static_cast<std::size_t>(means.shape(1));
  Model model;
  const auto kind = covarianceNamed(covariance);
  if (!kind) {
    refuseOption("covariance", "unknown model '" + covariance +
                                   "' (shaped, spherical, diagonal, tied or full)");
  }
  model.covariance = *kind;
  model.means.reset(d);
  for (std::size_t c = 0; c < k; ++c) model.means.appendRow(DataRow(means.data() + c * d, d));
  // The diagonal model's (k, d) variances row by row, full's (k, d, d) matrix by matrix, and
  // tied's one (d, d) matrix, which the model layer keeps once per component.
  const bool tied = *kind == CovarianceKind::tied;
  // The number of values expected from the caller. For k = 3 and d = 2 that is 3 for spherical, 6
  // for diagonal and 12 for full, but 4 for tied, whose one matrix is given once.
  const std::size_t variances = tied ? d * d : covariancePolicy(*kind).variancesPerComponent(d) * k;
  py::object flat = py::array::ensure(variancesObject);
  // The diagonal, tied and full models arrive with two or three axes, while vectorOf accepts one.
  // Spherical and shaped variances are left as they are, so extra axes there are refused.
  if (flat && *kind != CovarianceKind::spherical && *kind != CovarianceKind::shaped) {
    flat = flat.attr("reshape")(-1);
  }
  // If the variances could not be made an array at all, the original object goes in, so that
  // vectorOf raises its usual message.
  model.variances = vectorOf(flat ? flat : variancesObject, "variances", variances);
  model.weights = vectorOf(weightsObject, "weights", k);
  if (holdsMatrices(model)) {
    // Symmetric (the lower triangle mirrored, as the fit keeps them) and positive definite.
    std::vector<double> factor(d * d);
    // One pass for tied and k passes for full. The divisor is not zero, since rowsOf refuses means
    // without columns.
    for (std::size_t c = 0; c < variances / (d * d); ++c) {
      double* matrix = model.variances.data() + c * d * d;
      for (std::size_t index = 0; index < d * d; ++index) {
        // Covers the upper triangle too, which would otherwise go unseen: the mirroring below
        // overwrites it.
        if (!std::isfinite(matrix[index])) {
          throwValueError("covariance " + std::to_string(c) + " must be finite");
        }
      }
      // The lower triangle wins when the two differ: rows (2, 9) and (1, 2) become (2, 1) and (1,
      // 2).
      mirrorLower(matrix, d);
      // A return value equal to d means that the factorisation went through to the end, which a
      // matrix that is not positive definite does not allow. The factor itself is not kept.
      if (choleskyLower(matrix, d, factor.data()) != d) {
        throwValueError("covariance " + std::to_string(c) + " must be positive definite");
      }
    }
    if (tied) {
      // Copied first because a vector must not be given its own elements to insert: growing it
      // could free the memory being read. With k = 3 and d = 2 the 4 values become 12.
      const std::vector<double> one = model.variances;
      for (std::size_t c = 1; c < k; ++c) model.variances.insert(model.variances.end(), one.begin(), one.end());
    }
  } else {
    for (std::size_t index = 0; index < variances; ++index) {
      // The negated comparison refuses NaN along with zero and negative values.
      if (!(model.variances[index] > 0.0) || !std::isfinite(model.variances[index])) {
        throwValueError("variance " + std::to_string(index) + " must be positive and finite");
      }
    }
  }
  for (std::size_t c = 0; c < k; ++c) {
    // The weights are kept as given; they are not rescaled to a sum of 1.
    if (!std::isfinite(model.weights[c])) throwValueError("weight " + std::to_string(c) + " must be finite");
  }
  return model;
}

SavedModel savedOf(const Model& model) {
  // Starts from what any model has, its parameters and counts, and adds the record of the fit or
  // the covariance to it.
  SavedModel saved = savedMixture(model.means, model.variances, model.weights, model.iterations,
                                  model.change, model.trainingFile, model.trainingRows);
  // A fit of the model options carries what the file records of it; the default fit none.
  if (model.byPolicy) copyFitRecord(saved, model.policyRecord);
  // A model made from arrays of a normalised model: its covariance, recorded as given.
  if (!model.byPolicy && model.covariance != CovarianceKind::shaped) {
    saved.policyFit = true;
    // modelOf finds the covariance model through the record, so a model made from arrays has to
    // have it written down here.
    saved.covariance = covarianceName(model.covariance);
    saved.init = startName(StartKind::given);
  }
  // Comes after copyFitRecord, so the model's own value is the one that stands.
  saved.sums = model.sums;
  return saved;
}

void saveModel(const Model& model, const std::string& path) {
  // Formed while the GIL is held, because iterations, change, training_rows and training_file can
  // be assigned from Python, which another thread could do during the write.
  const SavedModel saved = savedOf(model);
  py::gil_scoped_release release;
  try {
    writeModelFile(path, saved);
  } catch (const MixfitError& error) {
    throw FileProblem{error.what(), path, 0};
  }
}

Model modelOf(const SavedModel& saved);

// A path that cannot be opened is an OSError from requireReadable; a file that opens but is not a
// valid model is a ValueError with the reader's text.
Model loadModel(const std::string& path) {
  SavedModel saved;
  {
    py::gil_scoped_release release;
    requireReadable(path);
    try {
      saved = readModelFile(path);
    } catch (const MixfitError& error) {
      throw std::invalid_argument(error.what());
    }
  }
  return modelOf(saved);
}

// The model file's exact text of `model`, and back: pickling and copying.
py::tuple modelState(const Model& model) {
  std::string text;
  try {
    text = modelFileText(savedOf(model));
  } catch (const MixfitError& error) {
    throwValueError(error.what());
  }
  // The flag goes beside the text because modelOf does not restore it. `unchanged` and the
  // select_k table are not carried and come back at their defaults.
  return py::make_tuple(text, model.converged);
}

Model modelFromState(const py::tuple& state) {
  if (state.size() != 2) throwValueError("not the state of a mixfit.Model");
  SavedModel saved;
  try {
    // The second argument takes the place of a path in the error messages.
    saved = parseModelFileText(state[0].cast<std::string>(), "the pickled model");
  } catch (const MixfitError& error) {
    throwValueError(error.what());
  }
  Model model = modelOf(saved);
  model.converged = state[1].cast<bool>();
  return model;
}

// Shared by load() and unpickling, and the counterpart of savedOf: a field added to the record in
// one of them needs the same in the other.
Model modelOf(const SavedModel& saved) {
  Model model;
  model.covariance = covarianceOf(saved);
  model.byPolicy = saved.policyFit;
  model.sums = saved.sums;
  if (saved.policyFit) {
    // The whole record is kept, so that saving a loaded model again writes the same facts about
    // its fit.
    model.policyRecord = saved;
    if (model.covariance != CovarianceKind::shaped) model.logLikelihood = saved.logLikelihood;
    if (saved.stoppingRule == "tol") model.lowerBound = saved.lowerBound;
  }
  // Resolves to the overload that takes a SavedModel, not to the one above that takes a Model.
  MixtureParameters parameters = parametersOf(saved);
  model.means = std::move(parameters.means);
  model.variances = std::move(parameters.variances);
  model.weights = std::move(parameters.weights);
  model.iterations = saved.iterations;
  model.change = saved.change;
  model.trainingRows = saved.trainingRows;
  model.trainingFile = saved.trainingFile;
  return model;
}

// The two models whose variances are d by d blocks, which call for a Cholesky factor where the
// others need a square root at most.
bool holdsMatrices(const Model& model) {
  return model.covariance == CovarianceKind::full || model.covariance == CovarianceKind::tied;
}

// The variances as scikit-learn shapes its covariances_: (k,) spherical and shaped, (k, d)
// diagonal, (k, d, d) full, (d, d) tied (its one matrix).
py::array_t<double> covariancesArray(const Model& model) {
  const auto k = static_cast<py::ssize_t>(model.clusterCount());
  const auto d = static_cast<py::ssize_t>(model.dimension());
  if (model.covariance == CovarianceKind::tied) {
    py::array_t<double> out({d, d});
    // The model holds the tied matrix k times over, so the first d * d values are the complete
    // answer.
    if (d > 0 && k > 0) std::memcpy(out.mutable_data(), model.variances.data(), d * d * sizeof(double));
    return out;
  }
  py::array_t<double> out = vectorArray(model.variances);
  // Changes the shape and not the values: 6 variances of k = 2 and d = 3 become two rows of 3, in
  // the order in which they are stored.
  if (model.covariance == CovarianceKind::diagonal) out.resize({k, d});
  if (model.covariance == CovarianceKind::full) out.resize({k, d, d});
  return out;
}

// scikit-learn's precisions_cholesky_ from this program's own factors: for full and tied the
// transpose of the inverse Cholesky factor (upper triangular, P = F F^T for the precision P),
// shaped as covariancesArray; for the others 1 / sqrt(v).
py::array_t<double> precisionFactorsArray(const Model& model) {
  // A fresh copy with the right shape, whose values are overwritten below; the model's variances
  // stay as they are.
  py::array_t<double> out = covariancesArray(model);
  double* values = out.mutable_data();
  if (!holdsMatrices(model)) {
    // A variance of 4 gives 0.5.
    for (py::ssize_t index = 0; index < out.size(); ++index) values[index] = 1.0 / std::sqrt(values[index]);
    return out;
  }
  const std::size_t d = model.dimension();
  // One matrix is enough for tied, matching the single (d, d) array that covariancesArray
  // returned; a loop over the components would write past its end.
  const std::size_t matrices = model.covariance == CovarianceKind::tied ? 1 : model.clusterCount();
  std::vector<double> factor(d * d), inverse(d * d);
  for (std::size_t c = 0; c < matrices; ++c) {
    choleskyLower(model.variances.data() + c * d * d, d, factor.data());
    invertLower(factor.data(), d, inverse.data());
    for (std::size_t i = 0; i < d; ++i) {
      // Swapping the indices transposes: the inverse's element (1, 0), at index d, lands at (0, 1)
      // and makes the result upper triangular.
      for (std::size_t j = 0; j < d; ++j) values[c * d * d + i * d + j] = inverse[j * d + i];
    }
  }
  return out;
}

py::array_t<double> meansArray(const Model& model) {
  const std::size_t k = model.clusterCount(), d = model.dimension();
  py::array_t<double> out({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(d)});
  // Relies on the table storing its rows one after another without gaps, k * d doubles in all.
  if (k * d > 0) std::memcpy(out.mutable_data(), model.means.data(), k * d * sizeof(double));
  return out;
}

// sample(n, seed): rows drawn from the mixture (mixture_sample.hpp gives the order of draws),
// and their components.
py::tuple sampleRows(const Model& model, long long count, const py::handle& seed) {
  if (model.covariance == CovarianceKind::shaped) {
    throwValueError("sample needs a normalised model (spherical, diagonal, tied or full): the "
                    "shaped model's density does not integrate to one");
  }
  if (count < 1) throwValueError("n must be at least 1, not " + std::to_string(count));
  // The type test comes first, so the two comparisons work on a real Python integer of any size.
  // Out of range values are refused here instead of failing in the cast below.
  if (!PyLong_Check(seed.ptr()) || PyBool_Check(seed.ptr()) ||
      py::reinterpret_borrow<py::int_>(seed) < py::int_(0) ||
      py::reinterpret_borrow<py::int_>(seed) > py::int_(UINT64_MAX)) {
    refuseOption("seed", "'" + py::str(seed).cast<std::string>() + "' is not a whole number from 0 to 2**64 - 1");
  }
  const std::uint64_t seedValue = seed.cast<std::uint64_t>();
  const std::size_t k = model.clusterCount(), d = model.dimension(), n = static_cast<std::size_t>(count);
  MixtureSample drawn;
  // Takes the message out of the released block, so that the ValueError is raised after the GIL is
  // held again.
  std::string failure;
  {
    py::gil_scoped_release release;
    try {
      drawn = sampleMixture(model.covariance, model.means.data(), model.variances.data(),
                            model.weights.data(), k, d, n, seedValue);
    } catch (const MixfitError& error) {
      failure = error.what();
    }
  }
  if (!failure.empty()) throwValueError(failure);
  // Allocated after the draw has succeeded. The sample is copied into it, while read_training
  // hands over its table instead.
  py::array_t<double> rows({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(d)});
  std::memcpy(rows.mutable_data(), drawn.rows.data(), n * d * sizeof(double));
  py::array_t<std::int64_t> labels(static_cast<py::ssize_t>(n));
  std::memcpy(labels.mutable_data(), drawn.labels.data(), n * sizeof(std::int64_t));
  return py::make_tuple(rows, labels);
}

}  // namespace
}  // namespace mixfit::python

PYBIND11_MODULE(_mixfit, m) {
  using namespace mixfit::python;
  namespace mp = mixfit::python;
  m.doc() = "The mixfit program's readers, fit, scoring and result writer over numpy arrays.";
  m.attr("__version__") = MIXFIT_VERSION;
  m.attr("EPSILON") = kEpsilon;

  // Static because the translator below captures nothing, as pybind11 wants a plain function
  // there, and still has to reach this type for as long as the process runs.
  static py::exception<FitFailure> fitError(m, "FitError", PyExc_RuntimeError);
  fitError.doc() = "A fit that collapses or does not converge; the message is the program's.";
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      // An exception that none of the handlers names leaves the translator again, and pybind11
      // tries the translators registered before it. That is how std::invalid_argument becomes
      // ValueError.
      if (pointer) std::rethrow_exception(pointer);
    } catch (const FitFailure& failure) {
      PyErr_SetString(fitError.ptr(), failure.message.c_str());
    } catch (const FileProblem& problem) {
      // With an errno, OSError's three-argument form lets Python choose the subclass,
      // FileNotFoundError for ENOENT for example. Without one a single text is built, with the
      // path put in front unless the message already begins with it.
      py::object error = problem.error != 0
                             ? py::reinterpret_borrow<py::object>(PyExc_OSError)(
                                   problem.error, problem.message, problem.path)
                             : py::reinterpret_borrow<py::object>(PyExc_OSError)(
                                   problem.path == problem.message.substr(0, problem.path.size())
                                       ? problem.message
                                       : problem.path + ": " + problem.message);
      // The one-argument form of OSError leaves filename empty, so it is set by hand.
      if (problem.error == 0) error.attr("filename") = problem.path;
      PyErr_SetObject(PyExc_OSError, error.ptr());
    } catch (const Interrupted&) {
      // Keeps whatever the signal handler raised; KeyboardInterrupt is the fallback when no error
      // is pending.
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });

  // Registered before the functions below that take or return a Model, so that their signatures
  // show the Python name and the default of `start` can be converted.
  py::class_<Model>(m, "Model", R"(A fitted mixture: means (k, d), variances (k,) ((k, d) for the diagonal model), weights (k,).

Built by fit() or load(), or from arrays: Model(means, variances, weights) (the shaped model).
covariance names the model, log_likelihood is the training log-likelihood of the
spherical and diagonal fits (None for the shaped model).
Scoring uses exactly these parameters, as the program does: the means used in the
final iteration with the variances and weights that iteration computed.)")
      .def(py::init(&modelFromArrays), py::arg("means"), py::arg("variances"), py::arg("weights"),
           py::kw_only(), py::arg("covariance") = "shaped")
      .def(py::pickle(&modelState, &modelFromState))
      .def_readonly("converged", &Model::converged,
                    "False when max_iterations ended the fit (with limit_ends_fit=True).")
      .def_readonly("unchanged", &Model::unchanged,
                    "True when the tol rule's fit ended because an iteration gave back the\n"
                    "parameters it started from, bit for bit.")
      .def_property_readonly(
          "selection",
          [](const Model& model) {
            // Built anew at each access, so a caller who edits the list does not change the model.
            py::list table;
            for (const auto& row : model.componentCounts) {
              py::dict entry;
              entry["k"] = row.k;
              entry["log_likelihood"] = row.logLikelihood;
              entry["bic"] = row.bic;
              entry["iterations"] = row.iterations;
              table.append(entry);
            }
            return table;
          },
          "select_k's table: per k whose fit succeeded, a dict of k, log_likelihood, bic and\n"
          "iterations, in increasing k; empty without select_k.")
      .def_property_readonly("means", &meansArray, "The means, (cluster_count, dimension) float64.")
      .def_property_readonly(
          "variances",
          [](const Model& model) -> py::array_t<double> {
            return covariancesArray(model);
          },
          "The variances, float64: (cluster_count,), one per component shared by all coordinates,\n"
          "(cluster_count, dimension) for the diagonal model, the covariance matrices\n"
          "(cluster_count, dimension, dimension) for full and (dimension, dimension) for tied.")
      .def_property_readonly("covariances", &covariancesArray,
                             "The variances shaped as scikit-learn's covariances_ (the same as variances).")
      .def_property_readonly(
          "precisions_cholesky", &precisionFactorsArray,
          "scikit-learn's precisions_cholesky_ from this program's own Cholesky factors: for full\n"
          "and tied the transposed inverse factor of each covariance (upper triangular), shaped as\n"
          "covariances; for the other models 1 / sqrt(variance).")
      .def_property_readonly(
          "covariance",
          [](const Model& model) { return std::string(mixfit::covariancePolicy(model.covariance).name()); },
          "The covariance model: \"shaped\" (the program's default), \"spherical\", \"diagonal\",\n"
          "\"tied\" or \"full\".")
      .def_property_readonly(
          "log_likelihood", [](const Model& model) { return model.logLikelihood; },
          "The training log-likelihood of a normalised model's fit (spherical, diagonal) as the\n"
          "fit computed it in its final pass; None for the shaped model.")
      .def_property_readonly(
          "lower_bound", [](const Model& model) { return model.lowerBound; },
          "The mean log-likelihood per row of the last iteration's start, by which the tol rule\n"
          "stopped (the model file's lowerBound); None for a fit by the means' movement.")
      .def_property_readonly(
          "weights", [](const Model& model) { return vectorArray(model.weights); },
          "The mixing weights, (cluster_count,) float64.")
      .def_property_readonly("dimension", &Model::dimension, "Values per row.")
      .def_property_readonly("cluster_count", &Model::clusterCount, "Number of components.")
      .def_readwrite("iterations", &Model::iterations, "EM iterations of the fit (0 if not fitted).")
      .def_readwrite("change", &Model::change,
                     "The means' L1 change in the final iteration (below 1e-6 when converged).")
      .def_readwrite("training_rows", &Model::trainingRows, "Rows the model was fitted to.")
      .def_readwrite("training_file", &Model::trainingFile,
                     "Name of the training file, as the model file records it ('' if none).")
      .def("posteriors", &mp::posteriors, py::arg("T"), py::kw_only(), py::arg("threads") = py::none(),
           R"(posteriors(T, *, threads=None) -> (records, cluster_count) float64 array

The posterior probability of every component for each row of T, by the program's
arithmetic (with its log-space fallback for rows whose weighted sum underflows):
the same doubles the program writes into its result file, at every thread count.)")
      .def("log_density", &mp::logDensity, py::arg("T"), py::kw_only(), py::arg("threads") = py::none(),
           R"(log_density(T, *, threads=None) -> (records,) float64 array

For each row x of T, the log of s = sum over c of w_c * density_c(x), where
density_c(x) = exp(-(d2 / (2 v_c))) / (v_c * 2.506628), d2 the squared distance of
x from mean c, and the sum taken from 0 in component order.  When s is a normal,
finite double the result is log(s) exactly.  Otherwise (s underflows to 0 or a
subnormal, or overflows) it is computed without forming s:
a_c = (log w_c + (-(d2 / (2 v_c)))) - log(v_c * 2.506628), M = max a_c,
result = M + log(sum over c of exp(a_c - M)).)")
      .def("sample", &mp::sampleRows, py::arg("n"), py::kw_only(), py::arg("seed") = 0,
           "sample(n, *, seed=0) -> (rows (n, dimension), labels (n,))\n\n"
           "n rows drawn from the mixture with the program's generator (xoshiro256** seeded by\n"
           "splitmix64): first n uniforms pick each row's component by the running sum of the\n"
           "weights, then component by component its rows, each from d standard normals\n"
           "(Marsaglia's polar method with the program's own log) as mean + L z, L the lower\n"
           "Cholesky factor of the covariance (sqrt of the variances for spherical and\n"
           "diagonal). The rows come grouped by component; a seed gives the same rows on every\n"
           "machine.")
      .def("save", &mp::saveModel, py::arg("path"),
           "save(path): writes the model file (the format mixfit --save-model writes), complete or absent.")
      .def("__repr__", [](const Model& model) {
        return "<mixfit.Model: " + std::to_string(model.clusterCount()) + " components of dimension " +
               std::to_string(model.dimension()) + ", " + std::to_string(model.iterations) + " iterations>";
      });

  m.def("read_training", &readTraining, py::arg("path"), py::kw_only(), py::arg("threads") = py::none(),
        py::arg("format") = "text", py::arg("header") = py::none(), py::arg("columns") = py::none(),
        py::arg("label_column") = py::none(),
        R"(read_training(path, *, threads=None, format="text", header=None, columns=None, label_column=None) -> (rows, dimension) float64 array

Reads a training file with the program's own reader (the parallel reader on files of
1 MiB or more when threads > 1): dimension is the number of spaces in the first line
plus one, rows are consecutive groups of that many numbers.  Returns the used rows
only (not the end-of-file row the program keeps aside), without a copy.
Raises OSError (with filename) when the file cannot be opened or read, ValueError
with the program's message ("path:line: ...") when it is malformed or holds fewer
than 2 rows.  threads: None is the processors this process may run on.
format: "text" (the above), "csv" or "tsv", read as mixfit --format reads them (the same
doubles); header: None detects it, True or False forces it; columns: the value columns
(names, or numbers from 1 as text); label_column: a name or a number from 1, a column that
the training file leaves out when its header has that name.)");
  m.def("read_test", &readTest, py::arg("path"), py::arg("dimension"), py::kw_only(),
        py::arg("format") = "text", py::arg("header") = py::none(), py::arg("columns") = py::none(),
        py::arg("label_column") = py::none(),
        R"(read_test(path, dimension, *, format="text", header=None, columns=None, label_column=None) -> (values, labels)

Reads a test file with the program's reader: records of `dimension` numbers and a
label.  values is a (records, dimension) float64 array of the used records, labels
a list of str (bytes that are not UTF-8 are kept as surrogate escapes, so that
write_result writes them back unchanged).  Errors as read_training.  format, header and
columns as for read_training; label_column: the label column of a csv or tsv file (default
the last).)");
  // Some defaults are also compared by value: fitQuietly treats init "first-rows" as not given,
  // and fitRequest does the same with seed 0. Changing one here means changing it there as well.
  // The null start reaches Python as None.
  m.def("fit", &mp::fit, py::arg("X"), py::arg("cluster_count"), py::kw_only(),
        py::arg("threads") = py::none(), py::arg("max_iterations") = py::none(),
        py::arg("sums") = "ordered", py::arg("covariance") = "shaped", py::arg("init") = "first-rows",
        py::arg("seed") = 0, py::arg("restarts") = 1, py::arg("min_variance") = 0.0,
        py::arg("select_k") = py::none(), py::arg("tol") = py::none(),
        py::arg("tol_means") = py::none(), py::arg("start") = static_cast<const Model*>(nullptr),
        py::arg("start_only") = false, py::arg("limit_ends_fit") = false,
        py::arg("previous_lower_bound") = py::none(), py::arg("restarts_by_lower_bound") = false,
        py::arg("weights") = py::none(), py::arg("reg_covar") = 0.0,
        py::arg("component_total_epsilon") = false,
        R"(fit(X, cluster_count, *, threads=None, max_iterations=None, sums="ordered",
    covariance="shaped", init="first-rows", seed=0, restarts=1, min_variance=0.0,
    select_k=None, tol=None, tol_means=None, start=None, start_only=False,
    limit_ends_fit=False, previous_lower_bound=None, restarts_by_lower_bound=False,
    weights=None, reg_covar=0.0, component_total_epsilon=False) -> Model

Fits the mixture to every row of X by the program's EM: starting means the first
cluster_count rows, starting variance the mean squared distance of the rows from
their mean, weights 1/cluster_count, iterations until the means' L1 change is below
1e-6.  The result is the program's to the bit at every thread count.
X: two-dimensional numbers (float32, integer, Fortran-ordered or strided arrays are
converted once; C-ordered float64 is used in place).  threads: None is the
processors this process may run on.  max_iterations: None for no limit.
sums: "ordered" (every sum over rows one chain in row order, the program's default)
or "blocked" (sums of blocks of 1024 rows added in block order, as MIXFIT_SUMS=blocked).
Raises ValueError for a bad X (shape, empty, NaN/inf with row and column, fewer than
2 rows) or cluster_count out of 1..rows; mixfit.FitError with the program's message
when the fit collapses, cycles for ever or reaches max_iterations;
KeyboardInterrupt on Ctrl-C, within about an iteration.

The modelling options have the meanings of the program's leading options
(--covariance, --init, --seed, --restarts, --min-variance, --select-k); with any of
them away from its default the fit is the program's policy fit, to the bit:
covariance: "shaped" (the default model), "spherical", "diagonal", "tied" or "full"
  (normalised densities; the model carries log_likelihood; variances are (k, d) for
  diagonal, (k, d, d) for full, (d, d) for tied).
init: "first-rows", "kmeans++" (every row to its nearest seed), "kmeans" (Lloyd's
  iterations from the k-means++ seeds), "random" (random responsibilities),
  "kmeans++-rows" or "random-rows" (responsibility 1 for the k seed rows alone): the
  program's --init, every random one from seed.
start: a Model of the covariance model asked for, the start of the fit (the program's
  --start); previous_lower_bound: the lower_bound of the fit it continues, so that
  iteration 1 may already stop by tol.  start_only: return the start, no iteration.
limit_ends_fit: reaching max_iterations ends the fit with converged False rather than
  raising FitError.  restarts_by_lower_bound: by tol, the restart with the highest
  lower_bound wins (scikit-learn's n_init) rather than the highest log-likelihood.
seed: 0 to 2**64 - 1, the seed of a random init (any seed but 0 needs one).
restarts: 1 to 1000000 random starts from seeds seed, seed + 1, ...; the highest
  log-likelihood wins, ties keep the earlier one (needs a random init above 1).
min_variance: a finite number of at least 0, the floor of every variance after each
  M-step (0: none); for full and tied the floor of every covariance's diagonal.
reg_covar: a finite number of at least 0 (--reg-covar), added to every variance (the
  diagonal of every covariance) after each M-step and to the start, before the floor.
component_total_epsilon: every component's responsibility total n_c = B_c + 10 * 2**-52
  (one addition) in the start's and every M-step, before the means, variances and weights
  are formed from it, so that a component without rows keeps mean 0 and variance reg_covar
  (scikit-learn's rule; mixfit.GaussianMixture asks for it). No option of the program.
select_k: None, or 1 to 2**31 - 1: fits k = 1 .. min(select_k, cluster_count) and keeps
  the lowest BIC (needs a normalised covariance).
A model from these options scores with posteriors() exactly as the program scores its
test file; save() writes what the program's --save-model writes for the same options,
and its `change` is 0.  sums="blocked" is refused with these options, as the program
refuses MIXFIT_SUMS=blocked with them.
weights: None, or one frequency weight per row of X (a one-dimensional array of
  finite numbers of at least 0), as the program's --weights FILE, to the bit: each
  row's responsibilities are multiplied by its weight before every M-step sum, the
  log-likelihood and BIC count sum(weights) rows, rows of weight 0 are left out of X.
  Needs covariance "spherical" or "diagonal".
Bad values raise ValueError with the program's text, naming the keyword.)");
  m.def("load", &loadModel, py::arg("path"),
        R"(load(path) -> Model: reads a model file.  OSError when it cannot be opened,
ValueError with the reason when it is not a valid model file.)");
  m.def("write_result", &writeResult, py::arg("path"), py::arg("values"), py::arg("labels"),
        py::arg("posteriors"),
        R"(write_result(path, values, labels, posteriors)

Writes `path` (the name as given: the program's name for it is the test file's name
+ ".out") byte for byte as the program writes its result file: per record its values,
its label and its posteriors, each followed by one space, numbers with 6 significant
digits and a three-digit exponent.  The file is complete or absent.  OSError on failure.)");
}
