"""The modelling options: the program's fit and result bytes for the same options, and its refusals."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import mixfit
from conftest import write_rows


def data_set(name):
    """(training rows, test rows, k) of a generated set."""
    rng = np.random.default_rng(sum(map(ord, name)))
    if name == "three-blobs":
        centres = np.array([[0.0, 0.0], [5.0, 1.0], [1.0, 6.0]])
        train = np.concatenate([c + rng.normal(size=(150, 2)) * [1.0, 0.5] for c in centres])
        rng.shuffle(train)
        return train, np.concatenate([c + rng.normal(size=(30, 2)) for c in centres]), 3
    if name == "many-rows":
        train = rng.normal(size=(30000, 4)) * [1.0, 2.0, 0.5, 1.0]
        train += rng.integers(0, 3, size=(30000, 1)) * 2.5
        return train, np.concatenate([rng.normal(size=(5000, 4)) * 3, [[1e4, -1e4, 2e4, 0.0]]]), 3
    raise KeyError(name)


# (keyword arguments of fit, the program's leading options)
CASES = {
    "spherical": ({"covariance": "spherical"}, ["--covariance", "spherical"]),
    "diagonal": ({"covariance": "diagonal"}, ["--covariance", "diagonal"]),
    "diagonal-floor": ({"covariance": "diagonal", "min_variance": 0.3},
                       ["--covariance", "diagonal", "--min-variance", "0.3"]),
    "spherical-kmeans++": ({"covariance": "spherical", "init": "kmeans++", "seed": 7, "restarts": 3},
                           ["--covariance", "spherical", "--init", "kmeans++", "--seed", "7",
                            "--restarts", "3"]),
    "diagonal-kmeans++": ({"covariance": "diagonal", "init": "kmeans++", "seed": 2**64 - 2,
                           "restarts": 2},
                          ["--covariance", "diagonal", "--init=kmeans++", "--seed",
                           str(2**64 - 2), "--restarts", "2"]),
    "shaped-kmeans++": ({"init": "kmeans++", "seed": 11}, ["--init", "kmeans++", "--seed", "11"]),
    "spherical-select-k": ({"covariance": "spherical", "select_k": 5}, ["--covariance", "spherical",
                                                                         "--select-k", "5"]),
    "diagonal-select-k-restarts": ({"covariance": "diagonal", "select_k": 4, "init": "kmeans++",
                                    "seed": 3, "restarts": 2},
                                   ["--covariance", "diagonal", "--select-k", "4", "--init",
                                    "kmeans++", "--seed", "3", "--restarts", "2"]),
    "diagonal-tol": ({"covariance": "diagonal", "init": "kmeans++", "tol": 1e-5},
                     ["--covariance", "diagonal", "--init", "kmeans++", "--tol", "1e-5"]),
    "spherical-tol-means": ({"covariance": "spherical", "tol_means": 1e-4},
                            ["--covariance", "spherical", "--tol-means", "1e-4"]),
    "diagonal-tol-means-1e-6": ({"covariance": "diagonal", "tol_means": 1e-6},
                                ["--covariance", "diagonal", "--tol-means", "1e-6"]),
    "full-kmeans++-regularised": ({"covariance": "full", "init": "kmeans++", "reg_covar": 1e-6},
                                  ["--covariance", "full", "--init", "kmeans++", "--reg-covar",
                                   "1e-6"]),
    "tied-select-k": ({"covariance": "tied", "select_k": 4}, ["--covariance", "tied", "--select-k", "4"]),
}


def run_program(program, folder, options, k, threads):
    env = {key: value for key, value in os.environ.items() if not key.startswith("MIXFIT_")}
    env["MIXFIT_THREADS"] = str(threads)
    done = subprocess.run([program, *options, "train.txt", "test.txt", str(k)], cwd=folder, env=env,
                          capture_output=True, text=True, check=False)
    result = pathlib.Path(folder, "test.txt.out")
    return done.returncode, done.stdout, result.read_bytes() if result.exists() else None


@pytest.fixture(scope="module", params=["three-blobs", "many-rows"])
def files(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp(request.param)
    train, test, k = data_set(request.param)
    write_rows(folder / "train.txt", train)
    write_rows(folder / "test.txt", test, [f"r{j}" for j in range(len(test))])
    return folder, k


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("case", CASES)
def test_options_give_the_programs_result_bytes(files, program, case, threads):
    folder, k = files
    keywords, options = CASES[case]
    status, stdout, expected = run_program(program, folder, options, k, threads)
    assert status == 0, stdout
    X = mixfit.read_training(str(folder / "train.txt"), threads=threads)
    T, labels = mixfit.read_test(str(folder / "test.txt"), X.shape[1])
    model = mixfit.fit(X, k, threads=threads, **keywords)
    out = folder / f"module-{case}-{threads}.out"
    mixfit.write_result(str(out), T, labels, model.posteriors(T, threads=threads))
    assert out.read_bytes() == expected


@pytest.mark.parametrize("case", CASES)
def test_options_give_the_same_model_at_every_thread_count(case):
    train, test, k = data_set("three-blobs")
    keywords, _ = CASES[case]
    models = [mixfit.fit(train, k, threads=t, **keywords) for t in (1, 2, 3, 7, 16)]
    for model in models[1:]:
        for field in ("means", "variances", "weights"):
            assert getattr(model, field).tobytes() == getattr(models[0], field).tobytes(), field
        assert model.iterations == models[0].iterations
        assert model.log_likelihood == models[0].log_likelihood or (
            model.log_likelihood is None and models[0].log_likelihood is None)
        assert model.posteriors(test, threads=1).tobytes() == models[0].posteriors(test, threads=16).tobytes()
        assert model.log_density(test, threads=3).tobytes() == models[0].log_density(test, threads=1).tobytes()


def test_model_carries_its_covariance_and_shapes():
    train, test, k = data_set("three-blobs")
    shaped = mixfit.fit(train, k)
    assert shaped.covariance == "shaped" and shaped.log_likelihood is None
    assert shaped.variances.shape == (k,)
    spherical = mixfit.fit(train, k, covariance="spherical")
    assert spherical.covariance == "spherical" and spherical.variances.shape == (k,)
    diagonal = mixfit.fit(train, k, covariance="diagonal")
    assert diagonal.covariance == "diagonal" and diagonal.variances.shape == (k, 2)
    for model in (spherical, diagonal):
        assert np.isfinite(model.log_likelihood)
        # The training log-likelihood is about the sum of the rows' log densities (the fit's
        # value comes from the final pass, before the last parameter update).
        assert abs(model.log_density(train).sum() - model.log_likelihood) < 1e-3 * abs(model.log_likelihood)
        np.testing.assert_allclose(model.posteriors(test).sum(axis=1), 1.0)
    # The chosen fit is the fit of its k on its own.
    chosen = mixfit.fit(train, 6, covariance="diagonal", select_k=6)
    alone = mixfit.fit(train, chosen.cluster_count, covariance="diagonal")
    assert 1 <= chosen.cluster_count <= 6
    for field in ("means", "variances", "weights", "log_likelihood", "iterations"):
        assert np.asarray(getattr(chosen, field)).tobytes() == np.asarray(getattr(alone, field)).tobytes()


@pytest.mark.parametrize("case", ["spherical", "diagonal-kmeans++", "shaped-kmeans++",
                                  "spherical-select-k", "diagonal-tol", "spherical-tol-means",
                                  "diagonal-tol-means-1e-6", "full-kmeans++-regularised",
                                  "tied-select-k"])
def test_a_model_of_the_options_is_the_programs_saved_model(tmp_path, program, case):
    keywords, options = CASES[case]
    train, test, k = data_set("three-blobs")
    write_rows(tmp_path / "train.txt", train)
    write_rows(tmp_path / "test.txt", test, labels=[f"r{j}" for j in range(len(test))])
    env = {key: value for key, value in os.environ.items() if not key.startswith("MIXFIT_")}
    subprocess.run([program, *options, "--save-model", "program.json", "train.txt", "test.txt",
                    str(k)], cwd=tmp_path, env=env, capture_output=True, check=True)
    fitted = mixfit.fit(mixfit.read_training(str(tmp_path / "train.txt")), k, **keywords)
    fitted.save(str(tmp_path / "module.json"))
    for path in ("program.json", "module.json"):
        loaded = mixfit.load(str(tmp_path / path))
        assert loaded.covariance == fitted.covariance
        for field in ("means", "variances", "weights"):
            assert getattr(loaded, field).tobytes() == getattr(fitted, field).tobytes(), (path, field)
        assert loaded.posteriors(test).tobytes() == fitted.posteriors(test).tobytes()
    # The module writes the file the program writes, but for the training file's name.
    program_file = (tmp_path / "program.json").read_text()
    module_file = (tmp_path / "module.json").read_text()
    assert program_file.replace('"trainingFile": "train.txt"', '"trainingFile": ""') == module_file


BAD = [
    ({"covariance": "fuller"}, "covariance: unknown model 'fuller' (shaped, spherical, diagonal, tied or full)"),
    ({"reg_covar": 1e-6}, 'reg_covar: needs covariance "spherical", "diagonal", "tied" or "full"'),
    ({"covariance": "full", "reg_covar": -1.0}, "reg_covar: '-1.0' is not a finite number of at least 0"),
    ({"init": "sideways"}, "init: unknown start 'sideways' (first-rows, kmeans++, kmeans, random, "
                           "kmeans++-rows or random-rows)"),
    ({"init": "start"}, "init: unknown start 'start'"),
    ({"seed": 3}, 'seed: needs a random init ("kmeans++", "kmeans", "random"...)'),
    ({"init": "kmeans++", "seed": -1}, "seed: '-1' is out of range: 0 to 18446744073709551615"),
    ({"init": "kmeans++", "seed": 2**64}, "seed: '18446744073709551616' is out of range"),
    ({"init": "kmeans++", "seed": 1.0}, "seed: '1.0' is not a whole number"),
    ({"restarts": 2}, 'restarts: needs a random init ("kmeans++", "kmeans", "random"...): the '
                      'first-rows start is the same every time'),
    ({"init": "kmeans++", "restarts": 0}, "restarts: '0' is out of range: 1 to 1000000"),
    ({"init": "kmeans++", "restarts": 1000001}, "restarts: '1000001' is out of range"),
    ({"min_variance": -0.5}, "min_variance: '-0.5' is not a finite number of at least 0"),
    ({"min_variance": float("inf")}, "min_variance: 'inf' is not a finite number"),
    ({"min_variance": float("nan")}, "min_variance: 'nan' is not a finite number"),
    ({"min_variance": "1"}, "min_variance: '1' is not a finite number"),
    ({"select_k": 3}, 'select_k: needs covariance "spherical", "diagonal", "tied" or "full"'),
    ({"covariance": "diagonal", "select_k": 0}, "select_k: '0' is out of range: 1 to 2147483647"),
    ({"covariance": "diagonal", "select_k": True}, "select_k: 'True' is not a whole number"),
    ({"tol": 1e-3}, 'tol: needs covariance "spherical", "diagonal", "tied" or "full"'),
    ({"init": "kmeans++", "tol_means": 1e-3}, 'tol_means: needs covariance "spherical", "diagonal",'),
    ({"covariance": "spherical", "tol": 1e-3, "tol_means": 1e-6}, "tol: not with tol_means"),
    ({"covariance": "spherical", "tol": -1e-3}, "tol: '-0.001' is not a finite number of at least 0"),
    ({"covariance": "spherical", "tol": float("nan")}, "tol: 'nan' is not a finite number"),
    ({"covariance": "spherical", "tol": "1"}, "tol: '1' is not a number"),
    ({"covariance": "diagonal", "tol_means": 0.0}, "tol_means: '0.0' is not a finite number greater than 0"),
]


def test_the_tol_rule_is_the_default_of_the_normalised_models_and_records_its_lower_bound():
    train, _, k = data_set("three-blobs")
    default = mixfit.fit(train, k, covariance="diagonal", init="kmeans++")
    explicit = mixfit.fit(train, k, covariance="diagonal", init="kmeans++", tol=1e-3)
    means_rule = mixfit.fit(train, k, covariance="diagonal", init="kmeans++", tol_means=1e-6)
    assert default.means.tobytes() == explicit.means.tobytes()
    assert default.iterations == explicit.iterations < means_rule.iterations
    assert default.lower_bound is not None and means_rule.lower_bound is None
    assert mixfit.fit(train, k).lower_bound is None


@pytest.mark.parametrize("keywords, message", BAD)
def test_bad_options_raise_value_error_with_the_programs_text(keywords, message):
    train, _, k = data_set("three-blobs")
    with pytest.raises(ValueError) as raised:
        mixfit.fit(train, k, **keywords)
    assert str(raised.value).startswith(message)


def test_the_estimator_passes_the_options_on():
    train, test, k = data_set("three-blobs")
    estimator = mixfit.GaussianShapedMixture(k, covariance_type="diag", init_params="k-means++",
                                             random_state=5, n_init=2, reg_covar=0.01, threads=2)
    estimator.fit(train)
    model = mixfit.fit(train, k, covariance="diagonal", init="kmeans++", seed=5, restarts=2,
                       min_variance=0.01)
    assert estimator.variances_.shape == (k, 2)
    assert estimator.means_.tobytes() == model.means.tobytes()
    assert estimator.lower_bound_ == model.log_likelihood
    assert estimator.predict_proba(test).tobytes() == model.posteriors(test).tobytes()
    assert estimator.score_samples(test).tobytes() == model.log_density(test).tobytes()
    params = estimator.get_params()
    assert params["covariance_type"] == "diag" and params["n_init"] == 2
    assert params["random_state"] == 5 and params["reg_covar"] == 0.01
    assert "covariance_type='diag'" in repr(estimator)
    default = mixfit.GaussianShapedMixture(k).fit(train)
    assert default.lower_bound_ is None
    assert default.means_.tobytes() == mixfit.fit(train, k).means.tobytes()


@pytest.mark.parametrize("params, message", [
    ({"covariance_type": "fuller"}, "covariance_type must be one of"),
    ({"init_params": "random"}, "init_params must be one of"),
    ({"random_state": 4}, 'seed: needs a random init'),
    ({"n_init": 3}, 'restarts: needs a random init'),
    ({"reg_covar": -1.0}, "min_variance: '-1.0' is not a finite number"),
])
def test_the_estimator_refuses_bad_options(params, message):
    train, _, k = data_set("three-blobs")
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace("+", r"\+")):
        mixfit.GaussianShapedMixture(k, **params).fit(train)


def test_the_estimator_clones_with_the_options():
    sklearn_base = pytest.importorskip("sklearn.base")
    estimator = mixfit.GaussianShapedMixture(3, covariance_type="spherical", init_params="k-means++",
                                             random_state=9, n_init=4, reg_covar=0.5)
    copy = sklearn_base.clone(estimator)
    assert copy.get_params() == estimator.get_params()


@pytest.mark.parametrize("options", [["--covariance", "spherical"],
                                     ["--covariance", "diagonal", "--select-k", "4"]])
def test_weights_give_the_programs_result_bytes(tmp_path, program, options):
    train, test, k = data_set("three-blobs")
    rng = np.random.default_rng(4)
    weights = rng.integers(0, 4, size=len(train)) * 0.75
    write_rows(tmp_path / "train.txt", train)
    write_rows(tmp_path / "test.txt", test, [f"r{j}" for j in range(len(test))])
    (tmp_path / "w.txt").write_text("".join(f"{w!r}\n" for w in weights))
    status, stdout, expected = run_program(program, tmp_path, ["--weights", "w.txt", *options], k, 3)
    assert status == 0, stdout
    keywords = {"covariance": options[1]}
    if "--select-k" in options:
        keywords["select_k"] = 4
    model = mixfit.fit(train, k, threads=2, weights=weights, **keywords)
    out = tmp_path / "module.out"
    mixfit.write_result(str(out), test, [f"r{j}" for j in range(len(test))], model.posteriors(test))
    assert out.read_bytes() == expected
    # The rows of weight 0 are rows left out.
    kept = mixfit.fit(train[weights > 0], k, weights=weights[weights > 0], **keywords)
    assert kept.means.tobytes() == model.means.tobytes()


def test_weights_are_refused_where_the_program_refuses_them():
    train, _, k = data_set("three-blobs")
    ones = np.ones(len(train))
    with pytest.raises(ValueError, match="weights needs a normalised model"):
        mixfit.fit(train, k, weights=ones)
    for bad, text in ((ones[:-1], "one number per row"), (-ones, "weights\\[0\\] is -1.0"),
                      (np.full(len(train), np.nan), "weights\\[0\\] is nan")):
        with pytest.raises(ValueError, match=text):
            mixfit.fit(train, k, covariance="spherical", weights=bad)
def test_full_and_tied_models_are_shaped_as_scikit_learns():
    train, test, k = data_set("three-blobs")
    d = train.shape[1]
    for covariance, shape in (("full", (k, d, d)), ("tied", (d, d))):
        model = mixfit.fit(train, k, covariance=covariance, init="kmeans++", reg_covar=1e-6)
        assert model.covariance == covariance
        assert model.variances.shape == shape and model.covariances.shape == shape
        factors = model.precisions_cholesky
        assert factors.shape == shape
        # Upper triangular, and F F^T is the precision: the inverse of each covariance.
        matrices = model.covariances.reshape(-1, d, d)
        for matrix, factor in zip(matrices, factors.reshape(-1, d, d)):
            assert np.all(np.tril(factor, -1) == 0)
            np.testing.assert_allclose(factor @ factor.T @ matrix, np.eye(d), atol=1e-10)
            assert np.array_equal(matrix, matrix.T)
        assert abs(model.log_density(train).sum() - model.log_likelihood) < 1e-9 * abs(model.log_likelihood)
        np.testing.assert_allclose(model.posteriors(test).sum(axis=1), 1.0)
