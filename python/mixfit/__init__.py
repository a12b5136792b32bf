"""mixfit: the mixfit program's fit of Gaussian-shaped components by EM, over numpy arrays.

The functions run the program's own library, so their numbers are the program's to the bit
at every thread count:

    read_training(path)                 -> (rows, dimension) float64 array
    read_test(path, dimension)          -> (values, labels)
    fit(X, cluster_count, ...)          -> Model (means, variances, weights, iterations, change)
    Model.posteriors(T), Model.log_density(T), Model.save(path), load(path)
    write_result(path, values, labels, posteriors)   the program's result file, byte for byte

GaussianShapedMixture is an estimator in scikit-learn's style (fit, predict_proba, predict,
fit_predict, score_samples, get_params, set_params); scikit-learn is not needed for it.
See docs/python.md.
"""

import numpy as _np

from ._mixfit import (  # noqa: F401
    EPSILON,
    FitError,
    Model,
    __version__,
    fit,
    load,
    read_test,
    read_training,
    write_result,
)

FitError.__module__ = __name__

__all__ = [
    "EPSILON",
    "FitError",
    "GaussianShapedMixture",
    "Model",
    "fit",
    "load",
    "read_test",
    "read_training",
    "write_result",
]


class GaussianShapedMixture:
    """A mixture of Gaussian-shaped components with one variance each, fitted by mixfit's EM.

    GaussianShapedMixture(n_components=1, *, init_params="first_rows", max_iter=None,
                          threads=None, sums="ordered")

    n_components  the number of components (the program's clusterCount).
    init_params   how the starting means are chosen; "first_rows" (the first n_components
                  rows of X, as the program does) is the only choice so far.
    max_iter      the most EM iterations, None for no limit; a fit that reaches it raises
                  mixfit.FitError, as the program ends with an error.
    threads       threads of the fit and the scoring, None for the processors available;
                  the results do not depend on it.
    sums          the order of the sums over rows: "ordered" (the program's default) or
                  "blocked" (as MIXFIT_SUMS=blocked); see mixfit.fit.

    After fit: means_ (k, d), variances_ (k,), weights_ (k,), n_iter_, converged_ (always
    True: a fit that does not converge raises FitError), model_ (the mixfit.Model),
    n_features_in_.  Follows scikit-learn's estimator conventions (get_params, set_params,
    clone, Pipeline) without importing it.
    """

    # Modelling options still to come (covariance type, random starts, seed, restarts, minimum
    # variance, choosing k) become keyword parameters here and are passed on to mixfit.fit
    # under the command line's meanings.
    _parameter_names = ("n_components", "init_params", "max_iter", "threads", "sums")
    _init_choices = ("first_rows",)

    def __init__(self, n_components=1, *, init_params="first_rows", max_iter=None, threads=None,
                 sums="ordered"):
        self.n_components = n_components
        self.init_params = init_params
        self.max_iter = max_iter
        self.threads = threads
        self.sums = sums

    def get_params(self, deep=True):
        """The estimator's parameters as a dict (scikit-learn's convention)."""
        return {name: getattr(self, name) for name in self._parameter_names}

    def set_params(self, **params):
        """Sets parameters by name and returns the estimator (scikit-learn's convention)."""
        for name, value in params.items():
            if name not in self._parameter_names:
                raise ValueError(
                    f"invalid parameter {name!r} for {type(self).__name__}; "
                    f"valid parameters: {', '.join(self._parameter_names)}"
                )
            setattr(self, name, value)
        return self

    def __repr__(self):
        changed = [
            f"{name}={getattr(self, name)!r}"
            for name, default in zip(self._parameter_names, (1, "first_rows", None, None, "ordered"))
            if getattr(self, name) != default
        ]
        return f"{type(self).__name__}({', '.join(changed)})"

    def fit(self, X, y=None):
        """Fits the mixture to every row of X and returns the estimator."""
        if self.init_params not in self._init_choices:
            raise ValueError(
                f"init_params must be one of {self._init_choices}, not {self.init_params!r}"
            )
        model = fit(X, self.n_components, threads=self.threads, max_iterations=self.max_iter,
                    sums=self.sums)
        self.model_ = model
        self.means_ = model.means
        self.variances_ = model.variances
        self.weights_ = model.weights
        self.n_iter_ = model.iterations
        self.converged_ = True
        self.n_features_in_ = model.dimension
        return self

    def _fitted_model(self):
        model = getattr(self, "model_", None)
        if model is None:
            raise _not_fitted_error(type(self).__name__)
        return model

    def predict_proba(self, X):
        """The posterior of every component for each row of X: (rows, n_components)."""
        return self._fitted_model().posteriors(X, threads=self.threads)

    def predict(self, X):
        """The most probable component of each row of X (the first on ties)."""
        return _np.argmax(self.predict_proba(X), axis=1)

    def fit_predict(self, X, y=None):
        """fit(X), then predict(X)."""
        return self.fit(X).predict(X)

    def score_samples(self, X):
        """The log of each row's weighted density sum: mixfit.Model.log_density."""
        return self._fitted_model().log_density(X, threads=self.threads)

    def score(self, X, y=None):
        """The mean of score_samples(X)."""
        return float(_np.mean(self.score_samples(X)))


def _not_fitted_error(name):
    message = f"This {name} instance is not fitted yet; call fit first."
    try:  # scikit-learn's own type when it is there, so its checks recognise it
        from sklearn.exceptions import NotFittedError
    except ImportError:
        return AttributeError(message)
    return NotFittedError(message)
