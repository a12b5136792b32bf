"""mixfit: the mixfit program's fit of Gaussian-shaped components by EM, over numpy arrays.

The functions run the program's own library, so their numbers are the program's to the bit
at every thread count:

    read_training(path)                 -> (rows, dimension) float64 array
    read_test(path, dimension)          -> (values, labels)
    fit(X, cluster_count, ...)          -> Model (means, variances, weights, iterations, change)
    Model.posteriors(T), Model.log_density(T), Model.save(path), load(path)
    write_result(path, values, labels, posteriors)   the program's result file, byte for byte

GaussianMixture is scikit-learn 1.2's GaussianMixture over this fit: change one import
(from mixfit import GaussianMixture) and keep the code.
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

from .gaussian_mixture import GaussianMixture  # noqa: E402

__all__ = [
    "EPSILON",
    "FitError",
    "GaussianMixture",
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

    GaussianShapedMixture(n_components=1, *, covariance_type="shaped", init_params="first_rows",
                          random_state=None, n_init=1, reg_covar=0.0, max_iter=None,
                          threads=None, sums="ordered", tol=None, tol_means=None)

    n_components     the number of components (the program's clusterCount).
    covariance_type  "shaped" (the program's default model), "spherical", "diagonal", "tied"
                     or "full" ("diag" is taken for "diagonal"): mixfit.fit's covariance.
    init_params      how the starting means are chosen: "first_rows" (the first n_components
                     rows of X, as the program does) or "k-means++" (mixfit.fit's
                     init="kmeans++").
    random_state     the k-means++ seed, a whole number 0 to 2**64 - 1; None is 0.  A seed
                     other than 0 needs init_params="k-means++".
    n_init           the k-means++ starts (seeds random_state, random_state + 1, ...); the
                     highest log-likelihood wins.  Above 1 it needs init_params="k-means++".
    reg_covar        the floor of every variance after each M-step, 0 for none (mixfit.fit's
                     min_variance).
    max_iter         the most EM iterations, None for no limit; a fit that reaches it raises
                     mixfit.FitError, as the program ends with an error.
    threads          threads of the fit and the scoring, None for the processors available;
                     the results do not depend on it.
    sums             the order of the sums over rows of the default fit: "ordered" (the
                     program's default) or "blocked" (as MIXFIT_SUMS=blocked); see mixfit.fit.
    tol              "spherical" and "diagonal": stop when the mean log-likelihood per row
                     changes by less than tol (None: 1e-3, the program's --tol); mixfit.fit's tol.
    tol_means        "spherical" and "diagonal", instead of tol: stop when the means move less
                     than tol_means (the program's --tol-means); mixfit.fit's tol_means.

    After fit: means_ (k, d), variances_ (k,), (k, d) for "diagonal", (k, d, d) for "full",
    (d, d) for "tied", covariances_ (the same), precisions_cholesky_ (model_.precisions_cholesky),
    weights_ (k,),
    n_iter_, converged_ (always True: a fit that does not converge raises FitError),
    lower_bound_ (the training log-likelihood of the normalised models, None for "shaped"),
    model_ (the mixfit.Model), n_features_in_.  Follows scikit-learn's estimator conventions
    (get_params, set_params, clone, Pipeline) without importing it.
    """

    _parameter_names = ("n_components", "covariance_type", "init_params", "random_state", "n_init",
                        "reg_covar", "max_iter", "threads", "sums", "tol", "tol_means")
    _defaults = (1, "shaped", "first_rows", None, 1, 0.0, None, None, "ordered", None, None)
    _init_choices = {"first_rows": "first-rows", "k-means++": "kmeans++"}
    _covariance_choices = {"shaped": "shaped", "spherical": "spherical", "diagonal": "diagonal",
                           "diag": "diagonal", "tied": "tied", "full": "full"}

    def __init__(self, n_components=1, *, covariance_type="shaped", init_params="first_rows",
                 random_state=None, n_init=1, reg_covar=0.0, max_iter=None, threads=None,
                 sums="ordered", tol=None, tol_means=None):
        self.n_components = n_components
        self.covariance_type = covariance_type
        self.init_params = init_params
        self.random_state = random_state
        self.n_init = n_init
        self.reg_covar = reg_covar
        self.max_iter = max_iter
        self.threads = threads
        self.sums = sums
        self.tol = tol
        self.tol_means = tol_means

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
            for name, default in zip(self._parameter_names, self._defaults)
            if getattr(self, name) != default
        ]
        return f"{type(self).__name__}({', '.join(changed)})"

    def fit(self, X, y=None):
        """Fits the mixture to every row of X and returns the estimator."""
        if self.init_params not in self._init_choices:
            raise ValueError(
                f"init_params must be one of {tuple(self._init_choices)}, not {self.init_params!r}"
            )
        if self.covariance_type not in self._covariance_choices:
            raise ValueError(
                f"covariance_type must be one of {tuple(self._covariance_choices)}, "
                f"not {self.covariance_type!r}"
            )
        model = fit(X, self.n_components, threads=self.threads, max_iterations=self.max_iter,
                    sums=self.sums, covariance=self._covariance_choices[self.covariance_type],
                    init=self._init_choices[self.init_params],
                    seed=0 if self.random_state is None else self.random_state,
                    restarts=self.n_init, min_variance=self.reg_covar, tol=self.tol,
                    tol_means=self.tol_means)
        self.model_ = model
        self.means_ = model.means
        self.variances_ = model.variances
        self.covariances_ = model.covariances
        self.precisions_cholesky_ = model.precisions_cholesky
        self.weights_ = model.weights
        self.n_iter_ = model.iterations
        self.converged_ = True
        self.lower_bound_ = model.log_likelihood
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
