"""mixfit.GaussianMixture: scikit-learn 1.2's interface over the program's fit.

Its fits against scikit-learn's from the same start, its bits at every thread count, the
behaviour scikit-learn's users rely on (warnings, max_iter=0, warm starts, pickling, errors that
name the parameter), scikit-learn's own test module run against it (tools/sklearn-mixture-suite)
and scikit-learn's check_estimator.
"""

import copy
import importlib.machinery
import importlib.util
import pathlib
import pickle
import warnings

import numpy as np
import pytest

import mixfit
from mixfit.gaussian_mixture import ConvergenceWarning

COVARIANCE_TYPES = ["full", "tied", "diag", "spherical"]
INITS = ["kmeans", "k-means++", "random_from_data", "random"]


def blobs(n=600, d=3, seed=0):
    rng = np.random.RandomState(seed)
    centres = np.array([[0.0] * d, [6.0] * d, [-6.0, 5.0] + [0.0] * (d - 2)])
    scales = np.array([1.0, 0.5, 1.5])
    labels = rng.randint(0, 3, n)
    return centres[labels] + rng.randn(n, d) * scales[labels, None]


@pytest.mark.parametrize("covariance_type", COVARIANCE_TYPES)
def test_fits_agree_with_scikit_learn_from_the_same_start(covariance_type):
    mixture = pytest.importorskip("sklearn.mixture")
    X = blobs()
    start = mixfit.GaussianMixture(3, covariance_type=covariance_type, reg_covar=0.0,
                                   max_iter=0, random_state=1).fit(X)
    given = dict(weights_init=start.weights_, means_init=start.means_,
                 precisions_init=start.precisions_, reg_covar=0.0, tol=1e-6)
    ours = mixfit.GaussianMixture(3, covariance_type=covariance_type, **given).fit(X)
    theirs = mixture.GaussianMixture(3, covariance_type=covariance_type, **given).fit(X)
    assert ours.converged_ and theirs.converged_
    assert ours.n_iter_ == theirs.n_iter_
    for name in ("weights_", "means_", "covariances_", "precisions_cholesky_", "lower_bound_"):
        np.testing.assert_allclose(getattr(ours, name), getattr(theirs, name), rtol=1e-9,
                                   err_msg=name)
    np.testing.assert_allclose(ours.score_samples(X), theirs.score_samples(X), rtol=1e-9)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-9)
    assert ours.bic(X) == pytest.approx(theirs.bic(X), rel=1e-9)
    assert ours.aic(X) == pytest.approx(theirs.aic(X), rel=1e-9)
    assert ours._n_parameters() == theirs._n_parameters()


@pytest.mark.parametrize("covariance_type", COVARIANCE_TYPES)
@pytest.mark.parametrize("init_params", INITS)
def test_the_same_bits_at_every_thread_count(covariance_type, init_params):
    X = blobs(900, 4, seed=3)
    fits = [mixfit.GaussianMixture(3, covariance_type=covariance_type, init_params=init_params,
                                   n_init=2, random_state=7, threads=threads).fit(X)
            for threads in (1, 3)]
    for name in ("weights_", "means_", "covariances_"):
        assert getattr(fits[0], name).tobytes() == getattr(fits[1], name).tobytes(), name
    assert fits[0].n_iter_ == fits[1].n_iter_
    assert fits[0].lower_bound_ == fits[1].lower_bound_


def test_max_iter_warns_and_max_iter_zero_is_the_start():
    X = blobs()
    with pytest.warns(ConvergenceWarning):
        limited = mixfit.GaussianMixture(3, covariance_type="diag", max_iter=1, tol=0.0,
                                         random_state=0).fit(X)
    assert not limited.converged_ and limited.n_iter_ == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        start = mixfit.GaussianMixture(3, covariance_type="diag", max_iter=0,
                                       init_params="random_from_data", random_state=0).fit(X)
    assert start.n_iter_ == 0 and not start.converged_ and start.lower_bound_ == -np.inf
    # random_from_data: the means are k distinct rows of X, each variance reg_covar.
    rows = {tuple(row) for row in X}
    assert all(tuple(mean) in rows for mean in start.means_)
    assert np.all(start.covariances_ == 1e-6)


def test_a_warm_start_continues_the_fit_and_its_lower_bound():
    X = blobs()
    keywords = dict(covariance_type="spherical", tol=0.0, random_state=4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        cold = mixfit.GaussianMixture(3, max_iter=3, **keywords).fit(X)
        warm = mixfit.GaussianMixture(3, max_iter=1, warm_start=True, **keywords)
        for _ in range(3):
            warm.fit(X)
    assert warm.means_.tobytes() == cold.means_.tobytes()
    assert warm.covariances_.tobytes() == cold.covariances_.tobytes()
    assert warm.lower_bound_ == cold.lower_bound_
    # With a tolerance, the first iteration of a continued fit may already stop.
    settled = mixfit.GaussianMixture(3, covariance_type="spherical", warm_start=True,
                                     random_state=4).fit(X)
    settled.fit(X)
    assert settled.converged_ and settled.n_iter_ == 1


def test_random_state_takes_an_int_none_and_a_random_state():
    X = blobs()

    def means(random_state):
        return mixfit.GaussianMixture(3, covariance_type="diag", init_params="random",
                                      random_state=random_state).fit(X).means_.tobytes()

    assert means(5) == means(5)
    assert means(np.random.RandomState(2)) == means(np.random.RandomState(2))
    np.random.seed(11)
    first = means(None)
    np.random.seed(11)
    assert means(None) == first


def test_pickle_and_deepcopy_keep_the_bits():
    X = blobs()
    fitted = mixfit.GaussianMixture(3, covariance_type="diag", random_state=0).fit(X)
    for copied in (pickle.loads(pickle.dumps(fitted)), copy.deepcopy(fitted)):
        assert copied.predict_proba(X).tobytes() == fitted.predict_proba(X).tobytes()
        assert copied.covariances_.tobytes() == fitted.covariances_.tobytes()
        assert copied.get_params() == fitted.get_params()
    text, converged = fitted.model_.__getstate__()
    assert text.startswith('{\n  "format": "mixfit-model"') and converged
    assert '"componentTotalEpsilon": true' in text  # the estimator's M-steps, recorded


@pytest.mark.parametrize("params, name", [
    ({"n_components": 0}, "n_components"),
    ({"tol": -1.0}, "tol"),
    ({"reg_covar": -1e-6}, "reg_covar"),
    ({"max_iter": -1}, "max_iter"),
    ({"n_init": 0}, "n_init"),
    ({"init_params": "first_rows"}, "init_params"),
    ({"covariance_type": "shaped"}, "covariance_type"),
    ({"random_state": "seven"}, "random_state"),
    ({"sums": "sideways"}, "sums"),
    ({"weights_init": [0.5, 0.6, 0.1]}, "weights"),
    ({"means_init": [[0.0, 0.0]] * 3}, "means"),
    ({"precisions_init": [1.0, -1.0, 1.0]}, "precision"),
    ({"n_components": 700}, "n_components"),
])
def test_errors_name_the_parameter(params, name):
    keywords = {"n_components": 3, "covariance_type": "spherical", **params}
    with pytest.raises(ValueError, match=name):
        mixfit.GaussianMixture(**keywords).fit(blobs())


@pytest.mark.parametrize("covariance_type", COVARIANCE_TYPES)
def test_fitted_shapes_pickles_and_models_from_arrays(covariance_type):
    X = blobs()
    fitted = mixfit.GaussianMixture(3, covariance_type=covariance_type, random_state=0).fit(X)
    shape = {"full": (3, 3, 3), "tied": (3, 3), "diag": (3, 3), "spherical": (3,)}
    for name in ("covariances_", "precisions_", "precisions_cholesky_"):
        assert getattr(fitted, name).shape == shape[covariance_type], name
    copied = pickle.loads(pickle.dumps(fitted))
    assert copied.score_samples(X).tobytes() == fitted.score_samples(X).tobytes()
    assert copied.precisions_cholesky_.tobytes() == fitted.precisions_cholesky_.tobytes()
    # A model from scikit-learn's arrays scores as the fitted one.
    kind = mixfit.gaussian_mixture._COVARIANCE_NAMES[covariance_type]
    rebuilt = mixfit.Model(fitted.means_, fitted.covariances_, fitted.weights_, covariance=kind)
    assert rebuilt.log_density(X).tobytes() == fitted.score_samples(X).tobytes()
    # the scikit-learn forms: P = F F^T, P the inverse of the covariance
    matrices = np.reshape(fitted.precisions_, (-1, 3, 3)) if covariance_type in ("full", "tied") \
        else None
    if matrices is not None:
        inverses = np.linalg.inv(np.reshape(fitted.covariances_, (-1, 3, 3)))
        np.testing.assert_allclose(matrices, inverses, rtol=1e-9, atol=1e-12)
    else:
        np.testing.assert_allclose(fitted.precisions_, 1.0 / fitted.covariances_, rtol=1e-15)


@pytest.mark.parametrize("covariances, problem", [
    (np.array([np.eye(2), [[1.0, 2.0], [2.0, 1.0]]]), "positive definite"),
    (np.eye(3), "variances"),
])
def test_a_model_from_arrays_refuses_matrices_that_do_not_fit(covariances, problem):
    with pytest.raises(ValueError, match=problem):
        mixfit.Model(np.zeros((2, 2)), covariances, [0.5, 0.5], covariance="full")


@pytest.mark.filterwarnings("ignore:X. the fit found")  # the program's warning of merged means
@pytest.mark.parametrize("covariance_type", COVARIANCE_TYPES)
def test_components_without_rows_live_on_as_in_scikit_learn(covariance_type):
    # Ten components on two distinct points: the k-means start leaves eight without rows; each
    # keeps the mean 0 and the variance reg_covar (n_k + 10 eps), and a weight above 0.
    X = np.vstack([np.ones((5, 3)), np.zeros((5, 3))])
    fitted = mixfit.GaussianMixture(10, covariance_type=covariance_type, random_state=0).fit(X)
    assert np.all(fitted.weights_ > 0.0) and fitted.converged_
    np.testing.assert_allclose(fitted.weights_.sum(), 1.0, rtol=1e-12)
    with pytest.raises(mixfit.FitError):
        mixfit.fit(X, 10, covariance=mixfit.gaussian_mixture._COVARIANCE_NAMES[covariance_type],
                   init="kmeans", seed=1, reg_covar=1e-6)
    with pytest.raises(ValueError, match="component_total_epsilon"):
        mixfit.fit(X, 2, component_total_epsilon=True)  # the shaped model's fit has no such step


def test_a_failed_fit_is_a_value_error_as_in_scikit_learn():
    X = np.vstack([np.zeros((5, 2)), np.ones((5, 2))])
    with pytest.raises(ValueError, match="reg_covar"):
        mixfit.GaussianMixture(4, covariance_type="diag", reg_covar=0.0, random_state=0).fit(X)


def test_not_fitted():
    model = mixfit.GaussianMixture(2, covariance_type="spherical")
    with pytest.raises(AttributeError):  # NotFittedError is one, as scikit-learn's is
        model.predict(blobs())
    model.set_params(random_state=0).fit(blobs())
    with pytest.raises(ValueError, match="features"):
        model.predict(blobs()[:, :2])


@pytest.mark.parametrize("covariance_type", COVARIANCE_TYPES)
def test_samples_are_the_generators_and_follow_the_mixture(covariance_type):
    weights = np.array([0.2, 0.8])
    means = np.array([[0.0, 0.0], [10.0, -5.0]])
    matrices = np.array([[[1.0, 0.6], [0.6, 2.0]], [[0.5, -0.2], [-0.2, 0.3]]])
    arrays = {"full": matrices, "tied": matrices[0], "diag": matrices[:, [0, 1], [0, 1]],
              "spherical": np.array([1.0, 0.5])}[covariance_type]
    kind = mixfit.gaussian_mixture._COVARIANCE_NAMES[covariance_type]
    model = mixfit.Model(means, arrays, weights, covariance=kind)
    rows, labels = model.sample(20000, seed=3)
    again, same = model.sample(20000, seed=3)
    assert rows.tobytes() == again.tobytes() and labels.tobytes() == same.tobytes()
    assert model.sample(5, seed=4)[0].tobytes() != model.sample(5, seed=3)[0].tobytes()
    assert np.all(np.diff(labels) >= 0)  # grouped by component
    assert abs(np.mean(labels == 0) - 0.2) < 0.01
    for c in range(2):
        mine = rows[labels == c]
        covariance = {"full": matrices[c], "tied": matrices[0],
                      "diag": np.diag(np.diag(matrices[c])),
                      "spherical": np.eye(2) * [1.0, 0.5][c]}[covariance_type]
        np.testing.assert_allclose(mine.mean(axis=0), means[c], atol=0.06)
        np.testing.assert_allclose(np.cov(mine.T), covariance, atol=0.08)
    # The estimator draws with its random_state's seed.
    fitted = mixfit.GaussianMixture(2, covariance_type=covariance_type, random_state=5).fit(rows)
    drawn, drawn_labels = fitted.sample(7)
    assert drawn.tobytes() == fitted.model_.sample(7, seed=5)[0].tobytes()
    assert drawn_labels.dtype == int and drawn.shape == (7, 2)


# --- scikit-learn's own checks -------------------------------------------------------------

# The tests of scikit-learn's module that fail, and why (none now: every counted case passes).
KNOWN_FAILURES = {}


def _suite_tool():
    path = pathlib.Path(__file__).parents[2] / "tools" / "sklearn-mixture-suite"
    loader = importlib.machinery.SourceFileLoader("sklearn_mixture_suite", str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def test_scikit_learns_own_gaussian_mixture_tests(tmp_path):
    tool = _suite_tool()
    if tool.suite_path() is None:
        pytest.skip("scikit-learn's GaussianMixture tests are not installed (python3-sklearn)")
    results, private, done = tool.run(tmp_path)
    report = tool.table(results, private)
    print(report)
    assert results, done.stdout + done.stderr
    assert len(private) == 6, private
    failed = {test for test, cases in results.items()
              if any(outcome != "passed" for _, outcome, _ in cases)}
    assert failed <= set(KNOWN_FAILURES), report


@pytest.mark.parametrize("covariance_type", COVARIANCE_TYPES)
def test_scikit_learns_check_estimator(covariance_type):
    checks = pytest.importorskip("sklearn.utils.estimator_checks")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        checks.check_estimator(mixfit.GaussianMixture(covariance_type=covariance_type))


def test_fit_with_select_k_returns_its_table():
    model = mixfit.fit(blobs(), 5, covariance="spherical", init="kmeans", select_k=5)
    table = model.selection
    assert [row["k"] for row in table] == list(range(1, 6))
    best = min(table, key=lambda row: row["bic"])
    assert best["k"] == model.cluster_count == 3
    assert all(set(row) == {"k", "log_likelihood", "bic", "iterations"} for row in table)
    assert mixfit.fit(blobs(), 3, covariance="spherical").selection == []


def test_the_programs_warnings_arrive_as_warnings():
    rng = np.random.RandomState(0)
    X = np.vstack([rng.randn(200, 2) * 0.5 + c for c in ([0, 0], [8, 8], [-8, 8], [8, -8])])
    with pytest.warns(UserWarning, match="X: the fit found 1 distinct component of 4"):
        mixfit.fit(X, 4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mixfit.GaussianMixture(4, covariance_type="spherical", random_state=0).fit(X)
