"""Model.save and mixfit.load over the model file the program writes with --save-model."""

import numpy as np
import pytest

import mixfit
from conftest import EXAMPLES

X = mixfit.read_training(str(EXAMPLES / "train.txt"))
T, _ = mixfit.read_test(str(EXAMPLES / "test.txt"), 2)


def test_save_and_load_give_back_every_bit(tmp_path):
    model = mixfit.fit(X, 3)
    model.training_file = "train.txt"
    model.save(str(tmp_path / "m.json"))
    loaded = mixfit.load(str(tmp_path / "m.json"))
    for field in ("means", "variances", "weights"):
        assert getattr(loaded, field).tobytes() == getattr(model, field).tobytes()
    assert (loaded.iterations, loaded.change, loaded.training_rows, loaded.training_file) == \
        (model.iterations, model.change, 102, "train.txt")
    assert loaded.posteriors(T).tobytes() == model.posteriors(T).tobytes()


def test_load_refuses_what_is_not_a_model(tmp_path):
    (tmp_path / "x.json").write_text("{}")
    with pytest.raises(ValueError, match="x.json"):
        mixfit.load(str(tmp_path / "x.json"))


def test_save_into_a_missing_folder_raises_os_error(tmp_path):
    with pytest.raises(OSError):
        mixfit.fit(X, 3).save(str(tmp_path / "none" / "m.json"))


@pytest.mark.parametrize("sums", ["ordered", "blocked"])
@pytest.mark.parametrize("threads", [1, 3])
def test_the_programs_saved_model_is_the_fit(tmp_path, program, sums, threads):
    import os
    import subprocess
    # More rows than one block of 1024, so that the two orders of the sums differ.
    rng = np.random.default_rng(5)
    centres = np.array([[0.0, 0.0], [6.0, 1.0], [12.0, 0.5]])
    rows = centres[np.arange(3000) % 3] + rng.normal(size=(3000, 2))
    (tmp_path / "train.txt").write_text("".join(f"{a!r} {b!r}\n" for a, b in rows))
    (tmp_path / "test.txt").write_bytes((EXAMPLES / "test.txt").read_bytes())
    env = dict(os.environ, MIXFIT_SUMS=sums, MIXFIT_THREADS=str(threads))
    done = subprocess.run([program, "--save-model", "m.json", "train.txt", "test.txt", "3"],
                          cwd=tmp_path, capture_output=True, text=True, check=True, env=env)
    assert done.stdout == ""
    X = mixfit.read_training(str(tmp_path / "train.txt"))
    saved, model = mixfit.load(str(tmp_path / "m.json")), mixfit.fit(X, 3, sums=sums)
    for field in ("means", "variances", "weights"):
        assert getattr(saved, field).tobytes() == getattr(model, field).tobytes()
    assert (saved.iterations, saved.change) == (model.iterations, model.change)


def test_the_orders_of_the_sums_differ_and_bad_names_are_refused():
    rng = np.random.default_rng(6)
    rows = rng.normal(size=(5000, 3))
    ordered, blocked = mixfit.fit(rows, 2), mixfit.fit(rows, 2, sums="blocked")
    assert ordered.means.tobytes() != blocked.means.tobytes()
    with pytest.raises(ValueError, match="sums"):
        mixfit.fit(rows, 2, sums="fast")
    with pytest.raises(ValueError, match="default model only"):
        mixfit.fit(rows, 2, sums="blocked", covariance="spherical")
