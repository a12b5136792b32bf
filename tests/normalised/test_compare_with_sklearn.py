"""The spherical and diagonal models against scikit-learn's GaussianMixture, and the blob cases.

Given this program's starting means, variances and weights, no regularisation, tol 0 and the same
number of iterations, GaussianMixture must reach the same means, variances and weights to 1e-6
relative, and its bic() must pick the same number of components. This program ends a fit with
the means of the last iteration's start and the variances and weights of its M-step, so the means
are compared with a run of one iteration fewer.
"""

import json
import os
import subprocess
import warnings

import numpy as np
import pytest

PROBE = os.environ.get("MIXFIT_POLICY_PROBE")
PROGRAM = os.environ.get("MIXFIT_PROGRAM")


def sklearn_mixture():
    mixture = pytest.importorskip("sklearn.mixture", reason="scikit-learn is not installed")
    return mixture.GaussianMixture


def write_rows(path, rows, labels=None):
    with open(path, "w") as out:
        for index, row in enumerate(rows):
            text = " ".join("%.17g" % value for value in row)
            if labels is not None:
                text += " b%d" % labels[index]
            out.write(text + "\n")


def blobs(seed, centres, per_blob, scales=None):
    rng = np.random.default_rng(seed)
    centres = np.asarray(centres, dtype=float)
    parts, labels = [], []
    for index, centre in enumerate(centres):
        scale = 1.0 if scales is None else np.asarray(scales[index], dtype=float)
        parts.append(centre + scale * rng.normal(size=(per_blob, centres.shape[1])))
        labels += [index] * per_blob
    order = rng.permutation(len(labels))
    return np.vstack(parts)[order], np.asarray(labels)[order]


def probe(tmp_path, covariance, init, seed, k, select_k, rows):
    if not PROBE:
        pytest.skip("MIXFIT_POLICY_PROBE is not set")
    path = tmp_path / "train.txt"
    write_rows(path, rows)
    done = subprocess.run([PROBE, covariance, init, str(seed), str(k), str(select_k), "0", str(path)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def sklearn_fit(GaussianMixture, covariance, rows, start, iterations):
    k = len(start["weights"])
    d = rows.shape[1]
    variances = np.asarray(start["variances"]).reshape((k, -1) if covariance == "diag" else (k,))
    model = GaussianMixture(n_components=k, covariance_type=covariance, tol=0.0, reg_covar=0.0,
                            max_iter=iterations, n_init=1,
                            means_init=np.asarray(start["means"]).reshape(k, d),
                            weights_init=np.asarray(start["weights"]),
                            precisions_init=1.0 / variances)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(rows)
    return model


def assert_close(ours, theirs, what):
    ours, theirs = np.ravel(ours), np.ravel(theirs)
    scale = max(np.max(np.abs(theirs)), 1.0)
    error = np.abs(ours - theirs) / np.maximum(np.abs(theirs), 1e-6 * scale)
    assert np.max(error) <= 1e-6, "%s differ by %g relative" % (what, np.max(error))


SQUARE = [(0, 0), (20, 0), (0, 20), (20, 20)]
CASES = [
    # name, covariance, init, seed, k, rows
    ("square-first-rows", "spherical", "first-rows", 0, 4, blobs(1, SQUARE, 300)[0]),
    ("square-kmeans", "spherical", "kmeans++", 1, 4, blobs(2, SQUARE, 300)[0]),
    ("square-diag", "diagonal", "kmeans++", 3, 4, blobs(3, SQUARE, 300)[0]),
    ("stretched-diag", "diagonal", "first-rows", 0, 3,
     blobs(4, [(0, 0, 0), (6, 1, 0), (0, 8, 3)], 400,
           scales=[(1, 3, 0.5), (2, 0.5, 1), (0.7, 0.7, 2)])[0]),
    # Overlapping clusters fitted with too many components: thousands of iterations.
    ("overlap-spherical-slow", "spherical", "first-rows", 0, 3,
     blobs(5, [(0, 0), (1.5, 0)], 400)[0]),
    ("overlap-diag-slow", "diagonal", "first-rows", 0, 3, blobs(6, [(0, 0), (1.5, 0.5)], 400)[0]),
    ("five-dimensions", "spherical", "kmeans++", 7, 5,
     blobs(7, np.random.default_rng(70).normal(scale=4, size=(5, 5)), 200)[0]),
]


@pytest.mark.parametrize("name,covariance,init,seed,k,rows", CASES, ids=[c[0] for c in CASES])
def test_fit_agrees_with_sklearn(tmp_path, name, covariance, init, seed, k, rows):
    GaussianMixture = sklearn_mixture()
    result = probe(tmp_path, covariance, init, seed, k, 0, rows)
    fit = result["attempts"][result["best"]]
    assert not fit["failed"]
    iterations = fit["iterations"]
    kind = "spherical" if covariance == "spherical" else "diag"
    last = sklearn_fit(GaussianMixture, kind, rows, fit["start"], iterations)
    assert_close(fit["fitted"]["variances"], last.covariances_, "variances")
    assert_close(fit["fitted"]["weights"], last.weights_, "weights")
    if iterations > 1:
        before = sklearn_fit(GaussianMixture, kind, rows, fit["start"], iterations - 1)
        assert_close(fit["fitted"]["means"], before.means_, "means")
    else:
        assert_close(fit["fitted"]["means"], fit["start"]["means"], "means")
    if name.endswith("-slow"):
        assert iterations >= 1000


SELECTIONS = [
    ("square", "spherical", blobs(11, SQUARE, 200)[0], 4),
    ("triangle", "spherical", blobs(12, [(0, 0), (20, 0), (10, 17.3)], 200)[0], 3),
    ("square-diag", "diagonal", blobs(13, SQUARE, 200)[0], 4),
]


@pytest.mark.parametrize("name,covariance,rows,expected", SELECTIONS, ids=[s[0] for s in SELECTIONS])
def test_bic_picks_the_same_k(tmp_path, name, covariance, rows, expected):
    GaussianMixture = sklearn_mixture()
    result = probe(tmp_path, covariance, "kmeans++", 1, 6, 6, rows)
    kind = "spherical" if covariance == "spherical" else "diag"
    bics = []
    for attempt in result["attempts"]:
        model = sklearn_fit(GaussianMixture, kind, rows, attempt["start"], attempt["iterations"])
        bics.append(model.bic(rows))
    assert result["attempts"][result["best"]]["k"] == expected
    assert result["attempts"][int(np.argmin(bics))]["k"] == expected


BLOB_CASES = [(shape, gap) for shape in ("square", "triangle") for gap in (20, 100, 1000)]


@pytest.mark.parametrize("shape,gap", BLOB_CASES, ids=["%s-%d" % c for c in BLOB_CASES])
def test_blobs_are_separated_and_counted(tmp_path, shape, gap):
    if not PROGRAM:
        pytest.skip("MIXFIT_PROGRAM is not set")
    corners = ([(0, 0), (gap, 0), (0, gap), (gap, gap)] if shape == "square"
               else [(0, 0), (gap, 0), (gap / 2, gap * 0.866)])
    train, _ = blobs(gap + len(corners), corners, 300)
    test, labels = blobs(gap + 50, corners, 40)
    write_rows(tmp_path / "train", train)
    write_rows(tmp_path / "test", test, labels)
    for extra, k in ((["--init", "kmeans++", "--seed", "1"], len(corners)),
                     (["--init", "kmeans++", "--seed", "1", "--select-k", "8"], 8)):
        done = subprocess.run([PROGRAM, "--covariance", "spherical"] + extra +
                              [str(tmp_path / "train"), str(tmp_path / "test"), str(k)],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout == ""
        rows = [line.split() for line in open(tmp_path / "test.out")]
        posteriors = np.array([[float(v) for v in row[3:]] for row in rows])
        assert posteriors.shape == (len(labels), len(corners))
        assert np.all(posteriors.max(axis=1) > 0.99)
        # Every blob is one component, and no two blobs share one.
        chosen = posteriors.argmax(axis=1)
        pairs = {(int(label), int(component)) for label, component in zip(labels, chosen)}
        assert len(pairs) == len(corners)
        assert len({component for _, component in pairs}) == len(corners)


@pytest.mark.parametrize("threads", ["1", "3", "16"])
def test_shaped_through_the_policy_loop_is_the_default_run(tmp_path, threads):
    if not PROGRAM:
        pytest.skip("MIXFIT_PROGRAM is not set")
    train, _ = blobs(40, [(0, 0), (9, 0), (4, 8)], 200)
    test, labels = blobs(41, [(0, 0), (9, 0), (4, 8)], 30)
    write_rows(tmp_path / "train", train)
    write_rows(tmp_path / "test", test, labels)
    environment = dict(os.environ, MIXFIT_THREADS=threads)
    outputs = []
    for options in ([], ["--covariance", "shaped", "--min-variance", "0"]):
        done = subprocess.run([PROGRAM] + options + [str(tmp_path / "train"), str(tmp_path / "test"), "3"],
                              capture_output=True, env=environment)
        outputs.append((done.returncode, done.stdout, (tmp_path / "test.out").read_bytes()))
    assert outputs[0] == outputs[1]


# The --tol rule is GaussianMixture's own stopping rule: from the start the program saved, with
# the same tolerance, GaussianMixture must stop after the same iteration with the same lower
# bound (the mean log-likelihood per row of the last iteration's start) and the same parameters.
@pytest.mark.parametrize("covariance,tol,init", [("spherical", None, "kmeans++"),
                                                 ("diagonal", None, "kmeans++"),
                                                 ("diagonal", "1e-5", "first-rows"),
                                                 ("spherical", "1e-6", "kmeans++")])
def test_the_tol_rule_stops_where_gaussian_mixture_stops(tmp_path, covariance, tol, init):
    if not PROGRAM:
        pytest.skip("MIXFIT_PROGRAM is not set")
    GaussianMixture = sklearn_mixture()
    rows, _ = blobs(31, [(0, 0, 0), (4, 1, 0), (1, 5, 2)], 400,
                    scales=[(1, 2, 1), (1, 1, 3), (2, 1, 1)])
    write_rows(tmp_path / "train", rows)
    write_rows(tmp_path / "test", rows[:10], [0] * 10)
    options = ["--covariance", covariance, "--init", init] + (["--tol", tol] if tol else [])
    done = subprocess.run([PROGRAM] + options + ["--save-model", str(tmp_path / "model.json"),
                                                 str(tmp_path / "train"), str(tmp_path / "test"),
                                                 "3"], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    model = json.load(open(tmp_path / "model.json"))
    assert model["stopping"] == {"rule": "tol", "value": float(tol) if tol else 1e-3}
    kind = "diag" if covariance == "diagonal" else "spherical"
    start, k, d = model["start"], 3, rows.shape[1]
    variances = np.asarray(start["variances"]).reshape((k, -1) if kind == "diag" else (k,))
    theirs = GaussianMixture(n_components=k, covariance_type=kind,
                             tol=float(tol) if tol else 1e-3, reg_covar=0.0, max_iter=100000,
                             n_init=1, means_init=np.asarray(start["means"]).reshape(k, d),
                             weights_init=np.asarray(start["weights"]),
                             precisions_init=1.0 / variances).fit(rows)
    assert theirs.converged_
    assert model["iterations"] == theirs.n_iter_
    assert abs(model["lowerBound"] - theirs.lower_bound_) <= 1e-9 * abs(theirs.lower_bound_)
    assert_close(model["means"], theirs.means_, "means")
    assert_close(model["weights"], theirs.weights_, "weights")
    assert_close(model["variances"], theirs.covariances_, "variances")
    # One more E-step on the saved parameters gives logLikelihood.
    assert abs(model["logLikelihood"] - theirs.score(rows) * len(rows)) <= 1e-9 * abs(
        model["logLikelihood"])
