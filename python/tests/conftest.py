"""Shared fixtures: the built program to compare with, and helpers to write data files."""

import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("MIXFIT_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
EXAMPLES = SOURCE_DIR / "examples"


@pytest.fixture(scope="session")
def program():
    """The mixfit program the module is compared with (MIXFIT_PROGRAM, else one on PATH)."""
    path = os.environ.get("MIXFIT_PROGRAM") or shutil.which("mixfit")
    if not path:
        pytest.skip("no mixfit program to compare with (set MIXFIT_PROGRAM)")
    return path


def run_program(program, folder, train, test, k, threads=None, max_iterations=None):
    """Runs the program in `folder`; returns (status, standard output, result bytes or None)."""
    env = {k_: v for k_, v in os.environ.items() if not k_.startswith("MIXFIT_")}
    if threads is not None:
        env["MIXFIT_THREADS"] = str(threads)
    if max_iterations is not None:
        env["MIXFIT_MAX_ITERATIONS"] = str(max_iterations)
    done = subprocess.run([program, train, test, str(k)], cwd=folder, env=env,
                          capture_output=True, text=True, check=False)
    result = pathlib.Path(folder, test + ".out")
    return done.returncode, done.stdout, result.read_bytes() if result.exists() else None


def write_rows(path, rows, labels=None):
    """Writes rows one per line, values separated by single spaces (repr: exact doubles)."""
    with open(path, "w") as out:
        for j, row in enumerate(rows):
            text = " ".join(repr(float(v)) for v in row)
            out.write(text + (" " + labels[j] if labels is not None else "") + "\n")
