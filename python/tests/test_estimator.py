"""GaussianShapedMixture: the estimator protocol, with and without scikit-learn."""

import numpy as np
import pytest

import mixfit
from conftest import EXAMPLES

X = mixfit.read_training(str(EXAMPLES / "train.txt"))
T, _ = mixfit.read_test(str(EXAMPLES / "test.txt"), 2)


def test_fit_gives_the_functions_model():
    estimator = mixfit.GaussianShapedMixture(3, threads=2).fit(X)
    model = mixfit.fit(X, 3)
    assert estimator.means_.tobytes() == model.means.tobytes()
    assert estimator.variances_.tobytes() == model.variances.tobytes()
    assert estimator.weights_.tobytes() == model.weights.tobytes()
    assert estimator.n_iter_ == model.iterations and estimator.converged_
    assert estimator.n_features_in_ == 2
    assert estimator.predict_proba(T).tobytes() == model.posteriors(T).tobytes()
    assert estimator.predict(T).tolist() == np.argmax(model.posteriors(T), axis=1).tolist()
    assert estimator.score_samples(T).tobytes() == model.log_density(T).tobytes()
    assert estimator.score(T) == pytest.approx(float(np.mean(model.log_density(T))))
    assert mixfit.GaussianShapedMixture(3).fit_predict(X).tolist() == estimator.predict(X).tolist()


def test_params():
    estimator = mixfit.GaussianShapedMixture(2, max_iter=50)
    assert estimator.get_params() == {"n_components": 2, "covariance_type": "shaped",
                                      "init_params": "first_rows", "random_state": None,
                                      "n_init": 1, "reg_covar": 0.0, "max_iter": 50,
                                      "threads": None, "sums": "ordered", "tol": None,
                                      "tol_means": None}
    assert estimator.set_params(n_components=3, threads=1) is estimator
    assert estimator.n_components == 3 and estimator.threads == 1
    with pytest.raises(ValueError, match="invalid parameter 'covariance'"):
        estimator.set_params(covariance="full")
    with pytest.raises(ValueError, match="init_params"):
        mixfit.GaussianShapedMixture(2, init_params="random").fit(X)
    assert repr(mixfit.GaussianShapedMixture(2, max_iter=5)) == "GaussianShapedMixture(n_components=2, max_iter=5)"


def test_unfitted_estimator_refuses_to_score():
    with pytest.raises(AttributeError if not _has_sklearn() else Exception, match="not fitted"):
        mixfit.GaussianShapedMixture(2).predict(T)


def test_max_iter_raises_fit_error():
    with pytest.raises(mixfit.FitError, match="did not converge in 2 iterations"):
        mixfit.GaussianShapedMixture(3, max_iter=2).fit(X)


def _has_sklearn():
    try:
        import sklearn  # noqa: F401
    except ImportError:
        return False
    return True


def test_clone_and_pipeline():
    base = pytest.importorskip("sklearn.base")
    pipeline_module = pytest.importorskip("sklearn.pipeline")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    estimator = mixfit.GaussianShapedMixture(3, threads=1)
    copy = base.clone(estimator)
    assert copy is not estimator and copy.get_params() == estimator.get_params()
    pipe = pipeline_module.Pipeline([("scale", preprocessing.StandardScaler()),
                                     ("mix", mixfit.GaussianShapedMixture(3))])
    labels = pipe.fit_predict(X)
    scaled = preprocessing.StandardScaler().fit_transform(X)
    assert labels.tolist() == mixfit.GaussianShapedMixture(3).fit_predict(scaled).tolist()
    assert pipe.predict_proba(T).shape == (len(T), 3)
    pipe.set_params(mix__n_components=2)
    assert pipe.fit(X).named_steps["mix"].means_.shape == (2, 2)
