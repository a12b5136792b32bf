"""mixfit.GaussianMixture: scikit-learn 1.2's GaussianMixture, fitted by mixfit's EM.

Change one import, keep the code:

    from mixfit import GaussianMixture      # instead of: from sklearn.mixture import ...

The parameters, their defaults and meanings, the attributes and the methods are scikit-learn
1.2's; the fit is this program's (mixfit.fit), so a seed gives the same bits on every machine
and at every thread count.  scikit-learn is not needed; when it is importable, its
ConvergenceWarning and NotFittedError are the ones raised.  docs/python.md lists what differs.
"""

import numbers
import sys
import warnings

import numpy as _np

from . import _mixfit

try:  # scikit-learn's own types when it is there, so that its checks recognise them
    from sklearn.exceptions import ConvergenceWarning, NotFittedError
except ImportError:  # pragma: no cover - exercised only without scikit-learn
    class ConvergenceWarning(UserWarning):
        """A fit that reached max_iter before it converged."""

    class NotFittedError(ValueError, AttributeError):
        """An estimator used before fit."""


# scikit-learn's names of the covariance models and starts, and this program's.
_COVARIANCE_NAMES = {"full": "full", "tied": "tied", "diag": "diagonal", "spherical": "spherical"}
_INIT_NAMES = {
    "kmeans": "kmeans",                  # k-means++ seeds, Lloyd's iterations, nearest centre
    "k-means++": "kmeans++-rows",        # scikit-learn 1.2: responsibility 1 to the seed rows only
    "random_from_data": "random-rows",   # the same, from k distinct random rows
    "random": "random",                  # random responsibilities
}


class GaussianMixtureFitError(_mixfit.FitError, ValueError):
    """A fit that failed (a component that collapsed or lost its rows): a mixfit.FitError, and
    a ValueError as scikit-learn raises for it."""


def _invalid(name, expected, value):
    return ValueError(f"The {name!r} parameter of GaussianMixture must be {expected}. "
                      f"Got {value!r} instead.")


def _whole(name, value, lowest):
    if not isinstance(value, numbers.Integral) or isinstance(value, bool) or value < lowest:
        raise _invalid(name, f"an int in the range [{lowest}, inf)", value)
    return int(value)


def _real(name, value):
    if (not isinstance(value, numbers.Real) or isinstance(value, bool) or not value >= 0
            or value == float("inf")):
        raise _invalid(name, "a float in the range [0.0, inf)", value)
    return float(value)


def _dense_rows(X, name="X"):
    """X as a C-ordered float64 (rows, features) array, refused as scikit-learn refuses it."""
    if hasattr(X, "toarray") or type(X).__module__.startswith("scipy.sparse"):
        raise TypeError("A sparse matrix was passed, but dense data is required. "
                        "Use X.toarray() to convert to a dense numpy array.")
    array = _np.asarray(X)
    if array.dtype.kind == "c":
        raise ValueError("Complex data not supported")
    if array.dtype.kind not in "fiub":
        try:  # numpy's TypeError for a value that is no number at all passes through
            array = array.astype(_np.float64)
        except ValueError as error:
            raise ValueError(f"{name} must hold real numbers: {error}") from None
    if array.ndim != 2:
        raise ValueError(f"Expected 2D array, got {array.ndim}D array instead: {name} must be "
                         "(n_samples, n_features). Reshape your data either using "
                         "array.reshape(-1, 1) if your data has a single feature or "
                         "array.reshape(1, -1) if it contains a single sample.")
    if array.shape[0] == 0:
        raise ValueError(f"Found array with 0 sample(s) (shape={array.shape}) while a minimum "
                         "of 1 is required.")
    if array.shape[1] == 0:
        raise ValueError(f"Found array with 0 feature(s) (shape={array.shape}) while a minimum "
                         "of 1 is required.")
    array = _np.ascontiguousarray(array, dtype=_np.float64)
    if not _np.isfinite(array).all():
        raise ValueError(f"Input {name} contains NaN or infinity.")
    return array


def _seed_of(random_state):
    """The seed of the program's generator: an int as it is, or two draws of a RandomState
    (numpy's global one for None, as scikit-learn takes it)."""
    if random_state is None:
        random_state = _np.random.mtrand._rand
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        if not 0 <= random_state < 2**64:
            raise _invalid("random_state", "an int in the range [0, 2**64), a "
                           "numpy.random.RandomState or None", random_state)
        return int(random_state)
    if isinstance(random_state, _np.random.RandomState):
        high, low = random_state.randint(0, 2**32, size=2, dtype=_np.uint64)
        return (int(high) << 32) | int(low)
    raise _invalid("random_state", "an int, a numpy.random.RandomState or None", random_state)


class GaussianMixture:
    """A Gaussian mixture fitted by mixfit's EM, with scikit-learn 1.2's interface.

    GaussianMixture(n_components=1, *, covariance_type="full", tol=1e-3, reg_covar=1e-6,
                    max_iter=100, n_init=1, init_params="kmeans", weights_init=None,
                    means_init=None, precisions_init=None, random_state=None,
                    warm_start=False, verbose=0, verbose_interval=10, threads=None,
                    sums="ordered")

    The parameters are scikit-learn's; two are this program's:
    threads  threads of the fit and the scoring, None for the processors available; the
             results do not depend on it.
    sums     the order of the sums over rows: "ordered" (one chain from row 0) or "blocked".

    covariance_type "full", "tied", "diag" and "spherical" are fitted by the program's models
    full, tied, diagonal and spherical.  init_params: "kmeans" (k-means++ seeds, then
    Lloyd's iterations, then the nearest centre's responsibilities), "k-means++" and
    "random_from_data" (responsibility 1 for the k seed rows alone, as scikit-learn 1.2),
    "random" (random responsibilities), all from the program's documented generator seeded by
    random_state (an int, None for a draw from numpy's global RandomState, or a RandomState
    whose draws make the seed).  The fit stops when the mean log-likelihood per row changes by
    less than tol; reaching max_iter warns with ConvergenceWarning; max_iter=0 keeps the start.

    After fit: weights_, means_, covariances_, precisions_, precisions_cholesky_, converged_,
    n_iter_, lower_bound_ (the mean log-likelihood per row of the last iteration's start),
    n_features_in_, and model_ (the mixfit.Model).
    """

    _estimator_type = "DensityEstimator"
    _parameter_names = ("n_components", "covariance_type", "tol", "reg_covar", "max_iter",
                        "n_init", "init_params", "weights_init", "means_init",
                        "precisions_init", "random_state", "warm_start", "verbose",
                        "verbose_interval", "threads", "sums")

    def __init__(self, n_components=1, *, covariance_type="full", tol=1e-3, reg_covar=1e-6,
                 max_iter=100, n_init=1, init_params="kmeans", weights_init=None,
                 means_init=None, precisions_init=None, random_state=None, warm_start=False,
                 verbose=0, verbose_interval=10, threads=None, sums="ordered"):
        self.n_components = n_components
        self.covariance_type = covariance_type
        self.tol = tol
        self.reg_covar = reg_covar
        self.max_iter = max_iter
        self.n_init = n_init
        self.init_params = init_params
        self.weights_init = weights_init
        self.means_init = means_init
        self.precisions_init = precisions_init
        self.random_state = random_state
        self.warm_start = warm_start
        self.verbose = verbose
        self.verbose_interval = verbose_interval
        self.threads = threads
        self.sums = sums

    # --- scikit-learn's estimator conventions --------------------------------------------

    def get_params(self, deep=True):
        """The estimator's parameters as a dict."""
        return {name: getattr(self, name) for name in self._parameter_names}

    def set_params(self, **params):
        """Sets parameters by name and returns the estimator; checked by fit."""
        for name, value in params.items():
            if name not in self._parameter_names:
                raise ValueError(f"Invalid parameter {name!r} for estimator {self!r}. Valid "
                                 f"parameters are: {sorted(self._parameter_names)!r}.")
            setattr(self, name, value)
        return self

    def __repr__(self):
        defaults = GaussianMixture().get_params()
        changed = []
        for name in self._parameter_names:
            value = getattr(self, name)
            default = defaults[name]
            same = value is default or (type(value) is type(default) and not isinstance(
                value, _np.ndarray) and value == default)
            if not same:
                changed.append(f"{name}={value!r}")
        return f"{type(self).__name__}({', '.join(changed)})"

    def _more_tags(self):
        return {"allow_nan": False, "X_types": ["2darray"]}

    # --- the checks of the parameters ----------------------------------------------------

    def _checked(self, X):
        """The parameters as the module takes them, refused in their own names."""
        k = _whole("n_components", self.n_components, 1)
        if self.covariance_type not in _COVARIANCE_NAMES:
            raise _invalid("covariance_type", f"a str among {set(_COVARIANCE_NAMES)}",
                           self.covariance_type)
        if self.init_params not in _INIT_NAMES:
            raise _invalid("init_params", f"a str among {set(_INIT_NAMES)}", self.init_params)
        _real("tol", self.tol)
        _real("reg_covar", self.reg_covar)
        _whole("max_iter", self.max_iter, 0)
        _whole("n_init", self.n_init, 1)
        _whole("verbose_interval", self.verbose_interval, 1)
        if not isinstance(self.verbose, (numbers.Integral, bool)) or self.verbose < 0:
            raise _invalid("verbose", "an int in the range [0, inf) or a bool", self.verbose)
        if not isinstance(self.warm_start, (bool, _np.bool_)):
            raise _invalid("warm_start", "a bool", self.warm_start)
        if self.sums not in ("ordered", "blocked"):
            raise _invalid("sums", "\"ordered\" or \"blocked\"", self.sums)
        if self.threads is not None:
            _whole("threads", self.threads, 1)
        n, d = X.shape
        if n < 2:
            raise ValueError(f"Found array with {n} sample(s) (shape={X.shape}) while a minimum "
                             "of 2 is required.")
        if n < k:
            raise ValueError(f"Expected n_samples >= n_components but got n_components = {k}, "
                             f"n_samples = {n}")
        kind = _COVARIANCE_NAMES[self.covariance_type]
        weights = means = precisions = None
        if self.weights_init is not None:
            weights = _check_weights(self.weights_init, k)
        if self.means_init is not None:
            means = _check_means(self.means_init, k, d)
        if self.precisions_init is not None:
            precisions = _check_precisions(self.precisions_init, self.covariance_type, k, d)
        return k, kind, weights, means, precisions

    # --- fit -----------------------------------------------------------------------------

    def _fit_keywords(self, kind):
        # reg_covar is added to every variance (every covariance's diagonal) after each M-step
        # and to the start, as scikit-learn adds it.
        # As scikit-learn, each component's responsibility total gains 10 eps, so that a
        # component without rows lives on with mean 0 and variance reg_covar.
        return dict(threads=self.threads, sums=self.sums, covariance=kind, tol=self.tol,
                    reg_covar=self.reg_covar, component_total_epsilon=True)

    def _module_fit(self, X, k, kind, **keywords):
        try:
            return _mixfit.fit(X, k, **self._fit_keywords(kind), **keywords)
        except _mixfit.FitError as error:
            raise GaussianMixtureFitError(
                f"{error}. Try to decrease the number of components, or increase "
                "reg_covar.") from None

    def fit(self, X, y=None):
        """Fits the mixture to X (n_samples, n_features) and returns the estimator."""
        self._fit(_dense_rows(X))
        return self

    def fit_predict(self, X, y=None):
        """Fits the mixture to X and returns the most probable component of each row."""
        X = _dense_rows(X)
        self._fit(X)
        return self.predict(X)

    def _fit(self, X):
        k, kind, weights, means, precisions = self._checked(X)
        continues = self.warm_start and hasattr(self, "converged_")
        max_iter = int(self.max_iter)
        keywords = {}
        if max_iter == 0:
            keywords["start_only"] = True
        else:
            keywords["max_iterations"] = max_iter
            keywords["limit_ends_fit"] = True
        if continues:
            start = _mixfit.Model(self.means_, self._variances_of(self.covariances_),
                                  self.weights_, covariance=kind)
            keywords["start"] = start
            if _np.isfinite(self.lower_bound_) and max_iter > 0:
                keywords["previous_lower_bound"] = float(self.lower_bound_)
        else:
            seed = _seed_of(self.random_state)
            init = _INIT_NAMES[self.init_params]
            if weights is None and means is None and precisions is None:
                keywords.update(init=init, seed=seed, restarts=int(self.n_init),
                                restarts_by_lower_bound=True)
            else:
                # scikit-learn's order: the start of init_params, then what is given in its place.
                base = self._module_fit(X, k, kind, init=init, seed=seed, start_only=True)
                start = _mixfit.Model(
                    base.means if means is None else means,
                    base.variances if precisions is None else self._variances_of(
                        _covariances_from_precisions(self.covariance_type, precisions)),
                    base.weights if weights is None else weights, covariance=kind)
                keywords["start"] = start
        model = self._module_fit(X, k, kind, **keywords)
        self._take(model, X, max_iter)
        if self.verbose:
            print(f"Initialization did {'' if self.converged_ else 'not '}converge: "
                  f"{self.n_iter_} iterations, lower bound {self.lower_bound_:.5f}.",
                  file=sys.stdout)
        if not self.converged_ and max_iter > 0:
            warnings.warn("Initialization 1 did not converge. Try different init parameters, "
                          "or increase max_iter, tol or check for degenerate data.",
                          ConvergenceWarning)

    def _take(self, model, X, max_iter):
        n, d = X.shape
        self.model_ = model
        self.weights_ = _np.asarray(model.weights)
        self.means_ = _np.asarray(model.means)
        # scikit-learn's shapes: (k,) spherical, (k, d) diag, (k, d, d) full, (d, d) tied; the
        # precision factors are the program's own (the transposed inverse Cholesky factor).
        self.covariances_ = _np.asarray(model.covariances)
        self.precisions_cholesky_ = _np.asarray(model.precisions_cholesky)
        self.precisions_ = _precisions_from_cholesky(self.covariance_type,
                                                     self.precisions_cholesky_)
        self.converged_ = bool(model.converged) and max_iter > 0
        self.n_iter_ = int(model.iterations)
        self.lower_bound_ = (float(model.lower_bound) if max_iter > 0 and
                             model.lower_bound is not None else -_np.inf)
        if max_iter > 0 and model.unchanged:
            # The fit ended on parameters that came back unchanged; scikit-learn's loop runs
            # on: one more iteration with the same L stops it when tol > 0, and with tol = 0 it
            # runs to max_iter.  The same parameters either way, so only the count differs.
            if self.n_iter_ < max_iter:
                self.lower_bound_ = float(model.log_likelihood) / n
                self.n_iter_ = self.n_iter_ + 1 if self.tol > 0 else max_iter
                self.converged_ = self.tol > 0
            else:
                self.converged_ = False
        self.n_features_in_ = d

    def _variances_of(self, covariances):
        """The module's variances of a start from scikit-learn's covariances_."""
        return _np.ascontiguousarray(covariances, dtype=_np.float64)

    # --- the fitted mixture ----------------------------------------------------------------

    def _fitted_model(self, X):
        model = getattr(self, "model_", None)
        if model is None:
            raise NotFittedError(f"This {type(self).__name__} instance is not fitted yet. Call "
                                 "'fit' with appropriate arguments before using this estimator.")
        X = _dense_rows(X)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} features, but {type(self).__name__} is "
                             f"expecting {self.n_features_in_} features as input.")
        return model, X

    def predict_proba(self, X):
        """The posterior of every component for each row of X: (n_samples, n_components)."""
        model, X = self._fitted_model(X)
        return model.posteriors(X, threads=self.threads)

    def predict(self, X):
        """The most probable component of each row of X (the first on ties)."""
        return _np.argmax(self.predict_proba(X), axis=1)

    def score_samples(self, X):
        """The log of each row's weighted density sum."""
        model, X = self._fitted_model(X)
        return model.log_density(X, threads=self.threads)

    def score(self, X, y=None):
        """The mean log-likelihood per row of X."""
        return float(_np.mean(self.score_samples(X)))

    def _n_parameters(self):
        """The free parameters of the fitted model, as scikit-learn counts them."""
        k, d = self.means_.shape
        covariance = {"full": k * d * (d + 1) / 2.0, "diag": k * d,
                      "tied": d * (d + 1) / 2.0, "spherical": k}[self.covariance_type]
        return int(covariance + k * d + k - 1)

    def bic(self, X):
        """Bayesian information criterion of X: -2 log L + p ln n."""
        X = _dense_rows(X)
        return -2 * self.score(X) * X.shape[0] + self._n_parameters() * _np.log(X.shape[0])

    def aic(self, X):
        """Akaike information criterion of X: -2 log L + 2 p."""
        X = _dense_rows(X)
        return -2 * self.score(X) * X.shape[0] + 2 * self._n_parameters()

    def sample(self, n_samples=1):
        """n_samples rows drawn from the fitted mixture, and their components, grouped by
        component as scikit-learn returns them.  The draws are the program's generator's
        (mixfit.Model.sample), seeded from random_state as the starts are, so a seed gives the
        same rows on every machine."""
        if getattr(self, "model_", None) is None:
            raise NotFittedError(f"This {type(self).__name__} instance is not fitted yet.")
        if not isinstance(n_samples, numbers.Integral) or n_samples < 1:
            raise ValueError(f"Invalid value for 'n_samples': {n_samples} . The sampling "
                             "requires at least one sample.")
        rows, labels = self.model_.sample(int(n_samples), seed=_seed_of(self.random_state))
        return rows, labels.astype(int)


# --- scikit-learn's checks of the given start, and its precision forms ---------------------

def _array(value, name, shape):
    array = _np.array(value, dtype=_np.float64)
    if array.shape != shape:
        raise ValueError(f"The parameter '{name}' should have the shape of {shape}, but got "
                         f"{array.shape}")
    if not _np.isfinite(array).all():
        raise ValueError(f"The parameter '{name}' holds NaN or infinity.")
    return array


def _check_weights(weights, k):
    weights = _array(weights, "weights", (k,))
    if _np.any(weights < 0.0) or _np.any(weights > 1.0):
        raise ValueError("The parameter 'weights' should be in the range [0, 1], but got "
                         f"max value {weights.max():.5f}, min value {weights.min():.5f}")
    if not _np.allclose(_np.abs(1.0 - _np.sum(weights)), 0.0):
        raise ValueError("The parameter 'weights' should be normalized, but got "
                         f"sum(weights) = {_np.sum(weights):.5f}")
    return weights


def _check_means(means, k, d):
    return _array(means, "means", (k, d))


def _check_precisions(precisions, covariance_type, k, d):
    shape = {"full": (k, d, d), "tied": (d, d), "diag": (k, d), "spherical": (k,)}[covariance_type]
    precisions = _array(precisions, f"{covariance_type} precision", shape)
    if covariance_type in ("spherical", "diag"):
        if _np.any(precisions <= 0.0):
            raise ValueError(f"'{covariance_type} precision' should be positive")
        return precisions
    for matrix in precisions.reshape(-1, d, d):
        if not (_np.allclose(matrix, matrix.T) and _np.all(_np.linalg.eigvalsh(matrix) > 0.0)):
            raise ValueError(f"'{covariance_type} precision' should be symmetric, "
                             "positive-definite")
    return precisions


def _covariances_from_precisions(covariance_type, precisions):
    if covariance_type in ("spherical", "diag"):
        return 1.0 / precisions
    return _np.linalg.inv(precisions)


def _precisions_from_cholesky(covariance_type, cholesky):
    if covariance_type in ("spherical", "diag"):
        return cholesky**2
    d = cholesky.shape[-1]
    matrices = cholesky.reshape(-1, d, d)
    return _np.matmul(matrices, _np.transpose(matrices, (0, 2, 1))).reshape(cholesky.shape)
