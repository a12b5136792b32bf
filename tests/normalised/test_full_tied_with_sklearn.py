"""The full and tied models against scikit-learn's GaussianMixture.

From this program's recorded start (the model file's "start"), with the same reg_covar, tol 0 and
the number of iterations this program ran, GaussianMixture must reach the same means,
covariances and weights to 1e-9 relative on generated, centred sets (tilted, correlated clusters
and sixteen coordinates among them). With --tol 1e-3 --reg-covar 1e-6 against GaussianMixture's
own defaults from the same start, both must stop after the same iteration and agree to 1e-8. The
model file's logLikelihood must be the log-likelihood of the parameters it holds.

Far from zero (clusters near 1e6 and 1e8) GaussianMixture forms its diagonal and tied
covariances as E[x x'] - m m', which loses the leading digits there, so the reference is an EM in
long double from the same start for the same iterations: the diagonal, tied and full fits must
agree with it to 1e-9 relative, and GaussianMixture's diagonal and tied covariances must not.
"""

import json
import os
import subprocess
import warnings

import numpy as np
import pytest

PROGRAM = os.environ.get("MIXFIT_PROGRAM")


def sklearn_mixture():
    mixture = pytest.importorskip("sklearn.mixture", reason="scikit-learn is not installed")
    return mixture.GaussianMixture


def rotation(rng, d):
    q, r = np.linalg.qr(rng.normal(size=(d, d)))
    return q * np.sign(np.diag(r))


def tilted_clusters(seed, k, d, per_cluster, spread=6.0):
    """k clusters in d coordinates, each stretched along its own random axes; centred."""
    rng = np.random.default_rng(seed)
    parts = []
    for _ in range(k):
        centre = rng.normal(scale=spread, size=d)
        scales = rng.uniform(0.3, 2.5, size=d)
        parts.append(centre + (rng.normal(size=(per_cluster, d)) * scales) @ rotation(rng, d).T)
    rows = np.vstack(parts)[rng.permutation(k * per_cluster)]
    return rows - rows.mean(axis=0)


def stripes(seed, per_stripe=300):
    """Three parallel stripes tilted at 45 degrees: sd 4 along, 0.5 across, 4.2 apart."""
    rng = np.random.default_rng(seed)
    along, across = np.array([1.0, 1.0]) / np.sqrt(2), np.array([-1.0, 1.0]) / np.sqrt(2)
    parts = [np.outer(rng.normal(scale=4.0, size=per_stripe), along) +
             np.outer(offset + rng.normal(scale=0.5, size=per_stripe), across)
             for offset in (-4.2, 0.0, 4.2)]
    rows = np.vstack(parts)[rng.permutation(3 * per_stripe)]
    return rows - rows.mean(axis=0)


def fit_with_program(tmp_path, rows, covariance, k, options):
    if not PROGRAM:
        pytest.skip("MIXFIT_PROGRAM is not set")
    train, test, model = tmp_path / "train.txt", tmp_path / "test.txt", tmp_path / "model.json"
    with open(train, "w") as out:
        for row in rows:
            out.write(" ".join("%.17g" % value for value in row) + "\n")
    with open(test, "w") as out:
        out.write(" ".join("%.17g" % value for value in rows[0]) + " a\n")
    subprocess.run([PROGRAM, "--covariance", covariance, *options, "--save-model", str(model),
                    str(train), str(test), str(k)], check=True, capture_output=True)
    with open(model) as source:
        return json.load(source)


def matrices(saved, field, covariance, d):
    values = np.asarray(field["covariances"], dtype=float)
    return values.reshape((d, d) if covariance == "tied" else (-1, d, d))


def spreads(field, covariance, d):
    """The variances (diagonal: one row per component) or covariance matrices of a model field."""
    if covariance == "diagonal":
        return np.asarray(field["variances"], dtype=float).reshape(-1, d)
    return matrices(None, field, covariance, d)


def sklearn_from_start(GaussianMixture, saved, rows, covariance, **settings):
    d = rows.shape[1]
    start = saved["start"]
    spread = spreads(start, covariance, d)
    model = GaussianMixture(n_components=saved["clusterCount"],
                            covariance_type="diag" if covariance == "diagonal" else covariance,
                            n_init=1, means_init=np.asarray(start["means"]),
                            weights_init=np.asarray(start["weights"]),
                            precisions_init=1.0 / spread if covariance == "diagonal"
                            else np.linalg.inv(spread),
                            **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(rows)
    return model


def assert_close(ours, theirs, what, tolerance):
    ours, theirs = np.ravel(ours), np.ravel(theirs)
    scale = max(np.max(np.abs(theirs)), 1e-300)
    error = np.abs(ours - theirs) / np.maximum(np.abs(theirs), 1e-3 * scale)
    assert np.max(error) <= tolerance, "%s differ by %g relative" % (what, np.max(error))


CASES = [
    # name, covariance, rows, k, options
    ("stripes-full", "full", stripes(1), 3, ["--init", "kmeans++", "--seed", "2"]),
    ("stripes-tied", "tied", stripes(2), 3, ["--init", "kmeans++", "--seed", "1"]),
    ("tilted-full-first-rows", "full", tilted_clusters(3, 3, 3, 200), 3, []),
    ("tilted-tied-regularised", "tied", tilted_clusters(4, 4, 3, 150), 4,
     ["--init", "kmeans++", "--reg-covar", "1e-4"]),
    ("sixteen-full", "full", tilted_clusters(5, 3, 16, 250, spread=0.7), 3, ["--init", "kmeans++"]),
    ("sixteen-tied", "tied", tilted_clusters(6, 3, 16, 250), 3, ["--init", "kmeans++"]),
]


@pytest.mark.parametrize("name,covariance,rows,k,options", CASES, ids=[c[0] for c in CASES])
def test_fit_agrees_with_sklearn(tmp_path, name, covariance, rows, k, options):
    GaussianMixture = sklearn_mixture()
    saved = fit_with_program(tmp_path, rows, covariance, k, ["--tol", "1e-5", *options])
    d = rows.shape[1]
    theirs = sklearn_from_start(GaussianMixture, saved, rows, covariance, tol=0.0,
                                reg_covar=saved.get("regCovar", 0.0),
                                max_iter=saved["iterations"])
    assert_close(matrices(saved, saved, covariance, d), theirs.covariances_, "covariances", 1e-9)
    assert_close(saved["means"], theirs.means_, "means", 1e-9)
    assert_close(saved["weights"], theirs.weights_, "weights", 1e-9)
    # The file's log-likelihood is that of the parameters it holds.
    theirs.means_ = np.asarray(saved["means"])
    theirs.weights_ = np.asarray(saved["weights"])
    theirs.covariances_ = matrices(saved, saved, covariance, d)
    theirs.precisions_cholesky_ = np.linalg.inv(np.linalg.cholesky(theirs.covariances_)).swapaxes(-1, -2)
    total = theirs.score(rows) * len(rows)
    assert abs(saved["logLikelihood"] - total) <= 1e-9 * abs(total)


@pytest.mark.parametrize("covariance", ["full", "tied"])
def test_defaults_stop_with_sklearn(tmp_path, covariance):
    GaussianMixture = sklearn_mixture()
    rows = tilted_clusters(7, 3, 4, 200)
    saved = fit_with_program(tmp_path, rows, covariance, 3,
                             ["--init", "kmeans++", "--tol", "1e-3", "--reg-covar", "1e-6"])
    theirs = sklearn_from_start(GaussianMixture, saved, rows, covariance)
    assert theirs.n_iter_ == saved["iterations"]
    d = rows.shape[1]
    assert_close(matrices(saved, saved, covariance, d), theirs.covariances_, "covariances", 1e-8)
    assert_close(saved["means"], theirs.means_, "means", 1e-8)
    assert_close(saved["weights"], theirs.weights_, "weights", 1e-8)


def test_full_model_separates_tilted_stripes(tmp_path):
    """Stripes that round and axis-aligned components cannot separate: the full model does."""
    pytest.importorskip("sklearn.metrics", reason="scikit-learn is not installed")
    from sklearn.metrics import adjusted_rand_score

    rng = np.random.default_rng(45)
    along, across = np.array([1.0, 1.0]) / np.sqrt(2), np.array([-1.0, 1.0]) / np.sqrt(2)
    labels = np.repeat([0, 1, 2], 500)
    rows = (np.outer(rng.normal(scale=4.0, size=1500), along) +
            np.outer(np.array([-4.2, 0.0, 4.2])[labels] + rng.normal(scale=0.5, size=1500), across))
    saved = fit_with_program(tmp_path, rows, "full", 3,
                             ["--init", "kmeans++", "--restarts", "10"])
    d = rows.shape[1]
    theirs = sklearn_from_start(sklearn_mixture(), saved, rows, "full", tol=0.0, reg_covar=0.0,
                                max_iter=saved["iterations"])
    assert adjusted_rand_score(labels, theirs.predict(rows)) >= 0.99
    assert saved["logLikelihood"] / len(rows) > -4.7
    assert matrices(saved, saved, "full", d).shape == (3, 2, 2)


LONG = np.longdouble


def long_double_cholesky(s):
    d = len(s)
    low = np.zeros_like(s)
    for j in range(d):
        low[j, j] = np.sqrt(s[j, j] - np.sum(low[j, :j] ** 2))
        for i in range(j + 1, d):
            low[i, j] = (s[i, j] - np.sum(low[i, :j] * low[j, :j])) / low[j, j]
    return low


def long_double_log_terms(x, covariance, means, weights, spread):
    """log w_c + log N(x | m_c, S_c) for every row and component."""
    d = x.shape[1]
    half_log_two_pi = np.log(2 * np.arccos(LONG(-1))) / 2
    terms = []
    for c, weight in enumerate(weights):
        z = x - means[c]
        if covariance == "diagonal":
            v = spread[c]
            terms.append(np.log(weight) - np.sum(np.log(v) / 2 + half_log_two_pi) -
                         np.sum(z * z / v, axis=1) / 2)
            continue
        low = long_double_cholesky(spread if covariance == "tied" else spread[c])
        y = np.empty_like(z)
        for i in range(d):
            y[:, i] = (z[:, i] - y[:, :i] @ low[i, :i]) / low[i, i]
        terms.append(np.log(weight) - d * half_log_two_pi - np.sum(np.log(np.diag(low))) -
                     np.sum(y * y, axis=1) / 2)
    return np.stack(terms, axis=1)


def long_double_em(rows, covariance, start, iterations, reg_covar, min_variance):
    """`iterations` EM steps from `start`, every number a long double: the log-densities through
    the Cholesky factor, the responsibilities by log-sum-exp, the new means, the covariances from
    the new means (a second pass), reg_covar added to every variance, then the floor."""
    x = rows.astype(LONG)
    d = x.shape[1]
    means = np.asarray(start["means"], dtype=float).astype(LONG)
    weights = np.asarray(start["weights"], dtype=float).astype(LONG)
    spread = spreads(start, covariance, d).astype(LONG)
    variances = (Ellipsis,) if covariance == "diagonal" else (Ellipsis, np.arange(d), np.arange(d))
    for _ in range(iterations):
        terms = long_double_log_terms(x, covariance, means, weights, spread)
        r = np.exp(terms - terms.max(axis=1, keepdims=True))
        r /= r.sum(axis=1, keepdims=True)
        totals = r.sum(axis=0)
        means = (r.T @ x) / totals[:, None]
        scatter = np.stack([((x - m) * r[:, [c]]).T @ (x - m) for c, m in enumerate(means)])
        if covariance == "diagonal":
            spread = np.stack([np.diag(s) for s in scatter]) / totals[:, None]
        elif covariance == "full":
            spread = scatter / totals[:, None, None]
        else:
            spread = scatter.sum(axis=0) / totals.sum()
        spread[variances] += LONG(reg_covar)
        if min_variance > 0:
            spread[variances] = np.maximum(spread[variances], LONG(min_variance))
        weights = totals / totals.sum()
    return means, weights, spread


def far_from_zero(seed, k, d, per_cluster, spread, offset, scale):
    rows = tilted_clusters(seed, k, d, per_cluster, spread) * scale
    return rows + offset * (1.0 + np.arange(d) / d)


def relative_error(ours, reference, block):
    """The largest difference in each block of numbers over the norm of the reference's block."""
    ours = np.asarray(ours, dtype=float).reshape(-1, block)
    reference = np.asarray(reference, dtype=LONG).reshape(-1, block)
    norms = np.sqrt(np.sum(reference * reference, axis=1))
    return float(np.max(np.max(np.abs(ours - reference), axis=1) / norms))


def covariance_block(covariance, d):
    return d if covariance == "diagonal" else d * d


FAR_OPTIONS = ["--init", "kmeans++", "--tol", "1e-6", "--reg-covar", "1e-6"]
FAR_SHAPES = [
    # name, (seed, k, d, rows per cluster, spread of the centres, offset, scale), options
    ("plane-1e6", (25, 3, 2, 300, 6.0, 1e6, 1.0), FAR_OPTIONS),
    ("plane-1e6-floored", (3, 3, 2, 400, 3.0, 1e6, np.array([100.0, 10.0])),
     ["--init", "kmeans++", "--tol", "1e-7", "--reg-covar", "10", "--min-variance", "300"]),
    ("sixteen-1e6", (5, 4, 16, 200, 1.5, 1e6, 1.0), FAR_OPTIONS),
    ("sixteen-1e8", (5, 2, 16, 1000, 1.0, 1e8, 100.0), FAR_OPTIONS),
]
FAR_MODELS = ["diagonal", "tied", "full"]


@pytest.fixture(scope="module")
def far_fit(tmp_path_factory):
    if np.finfo(LONG).eps > 1e-18:
        pytest.skip("long double is no wider than double here")
    fits = {}

    def fit(shape, covariance):
        name, generator, options = shape
        if (name, covariance) not in fits:
            rows = far_from_zero(*generator)
            saved = fit_with_program(tmp_path_factory.mktemp(name), rows, covariance,
                                     generator[1], options)
            reference = long_double_em(rows, covariance, saved["start"], saved["iterations"],
                                       saved.get("regCovar", 0.0), saved["minVariance"])
            fits[name, covariance] = rows, saved, reference
        return fits[name, covariance]
    return fit


@pytest.mark.parametrize("covariance", FAR_MODELS)
@pytest.mark.parametrize("shape", FAR_SHAPES, ids=[shape[0] for shape in FAR_SHAPES])
def test_far_from_zero_agrees_with_long_double_em(far_fit, shape, covariance):
    rows, saved, (means, weights, spread) = far_fit(shape, covariance)
    d = rows.shape[1]
    errors = {
        "means": relative_error(saved["means"], means, 1),
        "weights": relative_error(saved["weights"], weights, 1),
        "covariances": relative_error(spreads(saved, covariance, d), spread,
                                      covariance_block(covariance, d)),
    }
    assert max(errors.values()) <= 1e-9, errors
    if "--min-variance" in shape[2]:
        floor = float(saved["minVariance"])
        assert floor in np.ravel(spreads(saved, covariance, d)), "the floor never binds"


@pytest.mark.parametrize("covariance", FAR_MODELS)
@pytest.mark.parametrize("shape", [s for s in FAR_SHAPES if "--min-variance" not in s[2]],
                         ids=[s[0] for s in FAR_SHAPES if "--min-variance" not in s[2]])
def test_far_from_zero_sklearn_one_pass_covariances_lose_digits(far_fit, shape, covariance):
    GaussianMixture = sklearn_mixture()
    rows, saved, (_, _, spread) = far_fit(shape, covariance)
    d = rows.shape[1]
    theirs = sklearn_from_start(GaussianMixture, saved, rows, covariance, tol=0.0,
                                reg_covar=saved.get("regCovar", 0.0),
                                max_iter=saved["iterations"])
    block = covariance_block(covariance, d)
    ours = relative_error(spreads(saved, covariance, d), spread, block)
    sklearn = relative_error(theirs.covariances_, spread, block)
    if covariance == "full":
        assert sklearn <= 1e-9, "scikit-learn's full covariances (two passes) differ by %g" % sklearn
    else:
        assert sklearn >= 1e-6 and sklearn >= 1e3 * ours, (
            "scikit-learn's one-pass %s covariances differ by only %g (ours by %g)" %
            (covariance, sklearn, ours))
