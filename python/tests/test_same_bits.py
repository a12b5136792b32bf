"""The module gives the program's bits: its fit, its posteriors and its result file bytes."""

import numpy as np
import pytest

import mixfit
from conftest import EXAMPLES, run_program, write_rows
import reference

THREADS = [1, 2, 3, None]


def generated(name):
    """(training rows, test rows, test labels, k) of a generated set."""
    rng = np.random.default_rng(sum(map(ord, name)))
    if name == "three-blobs":
        centres = np.array([[0.0, 0.0], [5.0, 1.0], [1.0, 6.0]])
        train = np.concatenate([c + rng.normal(size=(150, 2)) for c in centres])
        rng.shuffle(train)
        test = np.concatenate([c + rng.normal(size=(30, 2)) for c in centres])
        return train, test, 3
    if name == "wide-rows":
        train = rng.normal(size=(400, 40)) + np.repeat([[0.0], [3.0]], 200, axis=0)
        rng.shuffle(train)
        return train, rng.normal(size=(50, 40)) * 2, 2
    if name == "far-test-rows":
        # Test rows far from every mean: their weighted sums underflow, the log-space fallback
        # gives their posteriors.
        train = np.concatenate([rng.normal(size=(100, 3)), rng.normal(size=(100, 3)) + 4])
        test = np.concatenate([rng.normal(size=(10, 3)), rng.normal(size=(10, 3)) * 300 + 1e3])
        return train, test, 2
    if name == "far-training-rows":
        train = np.concatenate([rng.normal(size=(300, 2)) * 0.01, [[1e4, -1e4], [-2e4, 3e4]]])
        return train, rng.normal(size=(20, 2)) * 1e4, 3
    if name == "lone-outlier":
        # One row so far from both clusters that its weighted sum underflows in training: its
        # responsibilities come from the log-space fallback.
        train = np.concatenate([rng.normal(size=(3000, 2)) + c for c in ([0, 0], [5, 5])])
        rng.shuffle(train)
        train[1234] = [1e4, 1e4]
        return train, np.concatenate([rng.normal(size=(20, 2)) * 4, [[1e4, 1e4], [-3e4, 2e4]]]), 1
    if name == "many-rows":
        train = rng.normal(size=(30000, 4)) + rng.integers(0, 3, size=(30000, 1)) * 2.5
        return train, rng.normal(size=(5000, 4)) * 3, 3
    if name == "one-column":
        return rng.normal(size=(500, 1)) + np.repeat([[0.0], [10.0]], 250, axis=0), rng.normal(size=(40, 1)) * 8, 2
    raise KeyError(name)


SETS = ["three-blobs", "wide-rows", "far-test-rows", "far-training-rows", "lone-outlier", "many-rows",
        "one-column"]


def files_of(folder, name):
    train, test, k = generated(name)
    write_rows(folder / "train.txt", train)
    write_rows(folder / "test.txt", test, [f"r{j % 7}" for j in range(len(test))])
    return k


def module_result(folder, k, threads):
    X = mixfit.read_training(str(folder / "train.txt"), threads=threads)
    T, labels = mixfit.read_test(str(folder / "test.txt"), X.shape[1])
    model = mixfit.fit(X, k, threads=threads)
    mixfit.write_result(str(folder / "module.out"), T, labels, model.posteriors(T, threads=threads))
    return model, (folder / "module.out").read_bytes()


def assert_same_model(a, b):
    for field in ("means", "variances", "weights"):
        assert getattr(a, field).tobytes() == getattr(b, field).tobytes(), field
    assert (a.iterations, a.change) == (b.iterations, b.change)


@pytest.mark.parametrize("threads", THREADS)
def test_bundled_example_gives_the_bundled_result(tmp_path, program, threads):
    train, test = str(EXAMPLES / "train.txt"), str(EXAMPLES / "test.txt")
    X = mixfit.read_training(train, threads=threads)
    T, labels = mixfit.read_test(test, X.shape[1])
    model = mixfit.fit(X, 3, threads=threads)
    mixfit.write_result(str(tmp_path / "test.txt.out"), T, labels, model.posteriors(T))
    expected = (EXAMPLES / "test.txt.out").read_bytes()
    assert (tmp_path / "test.txt.out").read_bytes() == expected
    (tmp_path / "train.txt").write_bytes((EXAMPLES / "train.txt").read_bytes())
    (tmp_path / "test.txt").write_bytes((EXAMPLES / "test.txt").read_bytes())
    status, _, result = run_program(program, tmp_path, "train.txt", "test.txt", 3, threads)
    assert status == 0 and result == expected


@pytest.mark.parametrize("name", SETS)
def test_generated_sets_give_the_programs_result_at_every_thread_count(tmp_path, program, name):
    k = files_of(tmp_path, name)
    first = None
    for threads in THREADS:
        status, output, expected = run_program(program, tmp_path, "train.txt", "test.txt", k, threads)
        assert status == 0, output
        model, result = module_result(tmp_path, k, threads)
        assert result == expected, f"threads={threads}"
        if first is None:
            first = model
        else:
            assert_same_model(model, first)


@pytest.mark.parametrize("name", ["three-blobs", "far-test-rows", "one-column"])
def test_fit_is_the_plain_reference_to_the_bit(name):
    train, _, k = generated(name)
    means, variances, weights, iterations, change = reference.fit(train.tolist(), k)
    for threads in (1, 2, 3, 7, 16):
        model = mixfit.fit(train, k, threads=threads)
        assert model.means.tolist() == means
        assert model.variances.tolist() == variances
        assert model.weights.tolist() == weights
        assert model.iterations == iterations
        assert model.change == change


def test_posteriors_are_the_plain_rule_where_sums_do_not_underflow():
    train, test, k = generated("three-blobs")
    model = mixfit.fit(train, k)
    p = model.posteriors(test)
    for j, row in enumerate(test.tolist()):
        dens = [reference.density(row, model.means[c].tolist(), float(model.variances[c])) for c in range(k)]
        s = 0.0
        for c in range(k):
            s += float(model.weights[c]) * dens[c]
        r = 1.0 / s
        assert p[j].tolist() == [(dens[c] * float(model.weights[c])) * r for c in range(k)]


def far_rows_and_settings():
    yield "equal-rows", np.ones((10, 2)), 2, None
    yield "iteration-limit", generated("many-rows")[0], 3, 2
    # With two components, the lone far row ends up with one of its own, which collapses.
    yield "outlier-takes-a-component", generated("lone-outlier")[0], 2, None


@pytest.mark.parametrize("case, rows, k, limit", list(far_rows_and_settings()),
                         ids=[c[0] for c in far_rows_and_settings()])
def test_failing_fits_raise_the_programs_message(tmp_path, program, case, rows, k, limit):
    write_rows(tmp_path / "train.txt", rows)
    write_rows(tmp_path / "test.txt", rows[:3], ["a", "b", "c"])
    for threads in THREADS:
        status, output, _ = run_program(program, tmp_path, "train.txt", "test.txt", k, threads, limit)
        assert status == 1
        prefix = "Error: train.txt: "
        assert output.startswith(prefix), output
        with pytest.raises(mixfit.FitError) as caught:
            mixfit.fit(mixfit.read_training(str(tmp_path / "train.txt")), k, threads=threads,
                       max_iterations=limit)
        assert str(caught.value) == output[len(prefix):].rstrip("\n")


@pytest.mark.parametrize("threads", THREADS)
def test_read_training_gives_the_files_numbers(tmp_path, threads):
    rng = np.random.default_rng(5)
    rows = rng.normal(size=(60000, 3)) * 1e3  # above 1 MiB: the parallel reader's size
    write_rows(tmp_path / "big.txt", rows)
    X = mixfit.read_training(str(tmp_path / "big.txt"), threads=threads)
    assert X.dtype == np.float64 and X.flags.c_contiguous
    assert X.tobytes() == rows.tobytes()


def test_read_training_and_read_test_of_the_example():
    X = mixfit.read_training(str(EXAMPLES / "train.txt"))
    assert X.tolist() == np.loadtxt(EXAMPLES / "train.txt").tolist()
    T, labels = mixfit.read_test(str(EXAMPLES / "test.txt"), 2)
    columns = [line.split() for line in (EXAMPLES / "test.txt").read_text().splitlines()]
    assert T.tolist() == [[float(a), float(b)] for a, b, _ in columns]
    assert labels == [c for _, _, c in columns]


def test_write_result_keeps_labels_byte_for_byte(tmp_path):
    (tmp_path / "t.txt").write_bytes(b"1.5 2 apple\n-0.25 1e-7 \xff\xfeodd\n3 4 7\n")
    T, labels = mixfit.read_test(str(tmp_path / "t.txt"), 2)
    mixfit.write_result(str(tmp_path / "r"), T, labels, np.array([[0.75, 0.25], [1, 3.5e-12], [0.5, 0.5]]))
    assert (tmp_path / "r").read_bytes() == (
        b"1.5 2 apple 0.75 0.25 \n-0.25 1e-007 \xff\xfeodd 1 3.5e-012 \n3 4 7 0.5 0.5 \n")
