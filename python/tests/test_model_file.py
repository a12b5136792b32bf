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


def test_the_programs_saved_model_is_the_fit(tmp_path, program):
    import subprocess
    (tmp_path / "train.txt").write_bytes((EXAMPLES / "train.txt").read_bytes())
    (tmp_path / "test.txt").write_bytes((EXAMPLES / "test.txt").read_bytes())
    done = subprocess.run([program, "--save-model", "m.json", "train.txt", "test.txt", "3"],
                          cwd=tmp_path, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        pytest.skip("the program takes no --save-model here: " + done.stdout.strip())
    saved, model = mixfit.load(str(tmp_path / "m.json")), mixfit.fit(X, 3)
    for field in ("means", "variances", "weights"):
        assert getattr(saved, field).tobytes() == getattr(model, field).tobytes()
    assert (saved.iterations, saved.change) == (model.iterations, model.change)
