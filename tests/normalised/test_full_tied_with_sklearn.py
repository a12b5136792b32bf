"""The full and tied models against scikit-learn's GaussianMixture.

From this program's recorded start (the model file's "start"), with the same reg_covar, tol 0 and
the number of iterations this program ran, GaussianMixture must reach the same means,
covariances and weights to 1e-9 relative on generated, centred sets (tilted, correlated clusters
and sixteen coordinates among them). With --tol 1e-3 --reg-covar 1e-6 against GaussianMixture's
own defaults from the same start, both must stop after the same iteration and agree to 1e-8. The
model file's logLikelihood must be the log-likelihood of the parameters it holds.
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


def sklearn_from_start(GaussianMixture, saved, rows, covariance, **settings):
    d = rows.shape[1]
    start = saved["start"]
    model = GaussianMixture(n_components=saved["clusterCount"], covariance_type=covariance,
                            n_init=1, means_init=np.asarray(start["means"]),
                            weights_init=np.asarray(start["weights"]),
                            precisions_init=np.linalg.inv(matrices(saved, start, covariance, d)),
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
