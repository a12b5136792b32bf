"""Arrays of every kind, refused inputs, file problems, the GIL and Ctrl-C."""

import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import mixfit
from conftest import EXAMPLES

X = mixfit.read_training(str(EXAMPLES / "train.txt"))
T, LABELS = mixfit.read_test(str(EXAMPLES / "test.txt"), 2)
MODEL = mixfit.fit(X, 3)


def conversions():
    yield "float32", X.astype(np.float32)
    yield "int64", (X * 10).astype(np.int64)
    yield "int8", (X * 10).astype(np.int8)
    yield "fortran", np.asfortranarray(X)
    yield "strided", np.repeat(X, 2, axis=0)[::2]
    yield "column-slice", np.concatenate([X, X], axis=1)[:, 1:3]
    yield "list", X.tolist()


@pytest.mark.parametrize("name, array", list(conversions()), ids=[c[0] for c in conversions()])
def test_arrays_of_any_kind_fit_as_their_float64_copy(name, array):
    plain = np.ascontiguousarray(np.asarray(array, dtype=np.float64))
    a, b = mixfit.fit(array, 3), mixfit.fit(plain, 3)
    assert a.means.tobytes() == b.means.tobytes() and a.variances.tobytes() == b.variances.tobytes()
    assert MODEL.posteriors(array[:10] if name != "list" else array[:10]).tobytes() == \
        MODEL.posteriors(plain[:10]).tobytes()


def test_fit_does_not_change_its_input():
    copy = X.copy()
    mixfit.fit(X, 3)
    assert X.tobytes() == copy.tobytes()


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_values_that_are_not_finite_are_named_by_row_and_column(bad):
    Y = X.copy()
    Y[7, 1] = bad
    with pytest.raises(ValueError, match=r"at row 7, column 1"):
        mixfit.fit(Y, 3)
    with pytest.raises(ValueError, match=r"T holds .* at row 7, column 1"):
        MODEL.posteriors(Y)
    with pytest.raises(ValueError, match=r"at row 7, column 1"):
        MODEL.log_density(Y)


@pytest.mark.parametrize("array, message", [
    (np.zeros(5), "two-dimensional"),
    (np.zeros((2, 2, 2)), "two-dimensional"),
    (np.zeros((0, 2)), "empty"),
    (np.zeros((3, 0)), "empty"),
    (np.array([["a", "b"]]), "real numbers"),
    (np.zeros((1, 2)), "at least 2 data rows"),
])
def test_wrong_shapes_and_kinds_are_refused(array, message):
    with pytest.raises(ValueError, match=message):
        mixfit.fit(array, 1)


@pytest.mark.parametrize("k", [0, -1, 103, 10**12])
def test_cluster_count_out_of_range(k):
    with pytest.raises(ValueError, match="out of range: X allows 1 to 102"):
        mixfit.fit(X, k)


def test_cluster_count_may_be_every_row():
    try:  # refused only by the fit itself, whose components collapse here
        mixfit.fit(X[:5], 5)
    except mixfit.FitError:
        pass


def test_scoring_refuses_rows_of_another_dimension():
    with pytest.raises(ValueError, match="3 columns; the model's dimension is 2"):
        MODEL.posteriors(np.zeros((4, 3)))


@pytest.mark.parametrize("threads", [0, -2, 1025])
def test_thread_counts_out_of_range(threads):
    with pytest.raises(ValueError, match="threads must be 1 to 1024"):
        mixfit.fit(X, 3, threads=threads)


def test_iteration_limit_below_one():
    with pytest.raises(ValueError, match="max_iterations"):
        mixfit.fit(X, 3, max_iterations=0)


def test_collapse_raises_fit_error():
    with pytest.raises(mixfit.FitError):
        mixfit.fit(np.ones((5, 2)), 2)
    assert issubclass(mixfit.FitError, RuntimeError)


@pytest.mark.parametrize("reader", [
    lambda p: mixfit.read_training(p),
    lambda p: mixfit.read_test(p, 2),
    lambda p: mixfit.load(p),
])
def test_missing_files_raise_os_error_with_the_path(tmp_path, reader):
    path = str(tmp_path / "absent.txt")
    with pytest.raises(FileNotFoundError) as caught:
        reader(path)
    assert caught.value.filename == path
    with pytest.raises(IsADirectoryError):
        reader(str(tmp_path))


def test_unwritable_result_raises_os_error_with_the_path(tmp_path):
    path = str(tmp_path / "no" / "such" / "r.out")
    with pytest.raises(OSError) as caught:
        mixfit.write_result(path, T, LABELS, MODEL.posteriors(T))
    assert caught.value.filename == path and path in str(caught.value)


def test_malformed_files_raise_value_error_with_the_programs_message(tmp_path):
    (tmp_path / "bad.txt").write_text("1 2\n3 x\n5 6\n")
    with pytest.raises(ValueError, match=r"bad.txt:2: "):
        mixfit.read_training(str(tmp_path / "bad.txt"))
    (tmp_path / "short.txt").write_text("1 2\n")
    with pytest.raises(ValueError, match=r"the fit needs at least 2 data rows, the file holds 1"):
        mixfit.read_training(str(tmp_path / "short.txt"))


def test_write_result_checks_its_arguments(tmp_path):
    p = MODEL.posteriors(T)
    with pytest.raises(ValueError, match="same number of records"):
        mixfit.write_result(str(tmp_path / "r"), T, LABELS[:-1], p)
    with pytest.raises(ValueError, match="one token"):
        mixfit.write_result(str(tmp_path / "r"), T[:1], ["two words"], p[:1])


def test_reading_returns_the_table_without_a_copy():
    assert X.base is not None and X.flags.c_contiguous and X.dtype == np.float64


def test_log_density_is_the_log_of_the_weighted_sum_and_does_not_underflow():
    rows = np.concatenate([T[:5], T[:5] + 1e3])
    got = MODEL.log_density(rows)
    means, variances, weights = MODEL.means, MODEL.variances, MODEL.weights
    for j, row in enumerate(rows):
        d2 = [float(np.dot(row - m, row - m)) for m in means]
        terms = [weights[c] * (np.exp(-(d2[c] / (2 * variances[c]))) / (variances[c] * 2.506628))
                 for c in range(3)]
        if j < 5:
            assert got[j] == pytest.approx(np.log(sum(terms)), rel=1e-14)
        else:
            assert sum(terms) == 0.0
            a = [np.log(weights[c]) - d2[c] / (2 * variances[c]) - np.log(variances[c] * 2.506628)
                 for c in range(3)]
            assert np.isfinite(got[j]) and got[j] == pytest.approx(max(a) + np.log(sum(np.exp(np.array(a) - max(a)))))
    assert MODEL.log_density(rows, threads=1).tobytes() == MODEL.log_density(rows, threads=3).tobytes()


def test_other_python_threads_run_while_a_fit_runs():
    rng = np.random.default_rng(3)
    rows = rng.normal(size=(200000, 2)) + rng.integers(0, 4, size=(200000, 1))
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    fits = []
    worker = threading.Thread(target=lambda: fits.append(mixfit.fit(rows, 4, threads=1)))
    counter = threading.Thread(target=count)
    counter.start()
    worker.start()
    worker.join()
    seen = len(ticks)
    stop.set()
    counter.join()
    assert fits and fits[0].iterations > 5 and seen > 5


@pytest.mark.parametrize("keywords", ["", ", covariance='spherical'"])
def test_ctrl_c_interrupts_a_long_fit(keywords):
    # A fit of many iterations on a large table, interrupted by SIGINT from another thread.
    script = r"""
import signal, threading, time, os, numpy as np, mixfit
rng = np.random.default_rng(1)
rows = rng.normal(size=(1000000, 2)) * [1, 1.01] + rng.integers(0, 8, size=(1000000, 1)) * 0.3
# This fit runs about 40 iterations, some seconds on one thread; the signal comes in the first.
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    model = mixfit.fit(rows, 8, threads=1KEYWORDS)
    print("finished", model.iterations)
except KeyboardInterrupt:
    print("interrupted after", round(time.monotonic() - start, 1))
""".replace("KEYWORDS", keywords)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ), timeout=300, check=False)
    assert done.stdout.startswith("interrupted"), done.stdout + done.stderr


def test_a_fit_copies_only_arrays_that_are_not_c_ordered_float64():
    import tracemalloc
    rows = np.random.default_rng(4).normal(size=(50000, 4))
    fortran = np.asfortranarray(rows)
    tracemalloc.start()
    try:
        mixfit.fit(rows, 2, threads=1)
        in_place = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        mixfit.fit(fortran, 2, threads=1)
        converted = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    assert in_place < rows.nbytes / 10
    assert rows.nbytes <= converted < 1.5 * rows.nbytes
