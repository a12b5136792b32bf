#!/usr/bin/python3
"""The frozen table: the bits of every model, start and order of sums, pinned.

Each row of frozen_bits.table names a fit (its leading options and MIXFIT_SUMS) and what it
gives on the generated fixture: the SHA-256 of the result file's bytes and the SHA-256 of the
model file's numeric fields (every number of the JSON document in document order with its path,
the "stopping" record aside: it records the rule, which the options column already names), or
the status and first words of the expected refusal. Every row is run at every thread count
(MIXFIT_THREADS 1, 2, 5, 16) with both row-loop sets (MIXFIT_ROW_LOOPS baseline, and avx2 when
the processor has it) and, with --mpiexec, under mixfit-mpi at 1 and 3 ranks; every run must
give the row's digests. So the digests depend on the model, the start and the order alone.

  frozen_bits.py --program build/release/src/mixfit                     check every row
  frozen_bits.py --program ... --regenerate [--only normalised]         rewrite the digests
  frozen_bits.py --mpi-program .../mixfit-mpi --mpiexec mpiexec         the same under MPI

--only normalised limits regeneration (and checking) to the rows of the normalised models
(spherical, diagonal, tied, full), whose last bits a change of their arithmetic may move on purpose; the other rows must
never change. Exit status 0 when every run agrees, 1 otherwise; 77 (skip) only when asked for
a row-loop set the processor lacks with --loops.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
TABLE = HERE / "frozen_bits.table"
THREADS = (1, 2, 5, 16)
RANKS = (1, 3)
MPI_THREADS = (1, 5)
SKIP = 77


# ---- The fixture: three blobs in three coordinates, made with integer arithmetic alone ----------

def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
    return state, z ^ (z >> 31)


def fixture_rows(count, seed):
    """`count` rows of (blob, x, y, z): blob j % 3 for row j, so the first three rows hold one
    row of each blob (the default model's start); each value the blob's centre plus a sum of
    four uniform draws in [-0.75, 0.75), written with four decimals (no floating-point library
    call, so the same text on every machine)."""
    centres = ((0, 0, 0), (40000, 10000, -20000), (-30000, 50000, 40000))  # 1e-4 units
    state = seed
    rows = []
    for j in range(count):
        blob = j % 3
        values = []
        for centre in centres[blob]:
            noise = 0
            for _ in range(4):
                state, draw = splitmix64(state)
                noise += draw % 15000 - 7500
            values.append(centre + noise)
        rows.append((blob, values))
    return rows


def text_of(value):
    sign = "-" if value < 0 else ""
    value = abs(value)
    return f"{sign}{value // 10000}.{value % 10000:04d}"


def write_fixture(folder):
    with open(folder / "train.txt", "w") as out:
        for _, values in fixture_rows(2500, 24):
            out.write(" ".join(text_of(v) for v in values) + "\n")
    with open(folder / "test.txt", "w") as out:
        for blob, values in fixture_rows(150, 7):
            out.write(" ".join(text_of(v) for v in values) + f" b{blob}\n")


# ---- Digests ------------------------------------------------------------------------------------

def numeric_fields(value, path, out):
    if isinstance(value, bool) or isinstance(value, str) or value is None:
        return
    if isinstance(value, dict):
        for key, entry in value.items():
            if path == "" and key == "stopping":
                continue
            numeric_fields(entry, f"{path}.{key}", out)
    elif isinstance(value, list):
        for index, entry in enumerate(value):
            numeric_fields(entry, f"{path}[{index}]", out)
    else:
        # repr of a float is the shortest text that reads back to the same double.
        out.append(f"{path}={value!r}")


def model_digest(path):
    fields = []
    numeric_fields(json.loads(path.read_text()), "", fields)
    return hashlib.sha256("\n".join(fields).encode()).hexdigest()


# ---- Rows ---------------------------------------------------------------------------------------

def read_table():
    rows = []
    for line in TABLE.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, options, sums, expected = line.split("\t")
        rows.append({"name": name, "options": [] if options == "-" else options.split(" "),
                     "sums": sums, "expected": expected})
    return rows


def write_table(rows):
    header = [line for line in TABLE.read_text().splitlines() if line.startswith("#")]
    lines = header + ["\t".join([row["name"], " ".join(row["options"]) or "-", row["sums"],
                                 row["expected"]]) for row in rows]
    TABLE.write_text("\n".join(lines) + "\n")


def normalised(row):
    return "--covariance" in row["options"] and any(
        row["options"][i + 1] in ("spherical", "diagonal", "tied", "full")
        for i, option in enumerate(row["options"]) if option == "--covariance")


def run_once(command_prefix, row, environment, fixture):
    """Runs one fit in a folder of its own; returns what it gives, in the table's notation."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="frozen-"))
    try:
        shutil.copy(fixture / "train.txt", folder)
        shutil.copy(fixture / "test.txt", folder)
        env = dict(os.environ)
        for name in ("MIXFIT_THREADS", "MIXFIT_ROW_LOOPS", "MIXFIT_SUMS", "MIXFIT_MAX_ITERATIONS"):
            env.pop(name, None)
        env.update(environment)
        env["MIXFIT_SUMS"] = row["sums"]
        command = command_prefix + row["options"] + ["--save-model", "model.json", "train.txt",
                                                     "test.txt", "3"]
        done = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True,
                              timeout=300)
        if done.returncode != 0:
            first = done.stdout.strip().splitlines()[0] if done.stdout.strip() else ""
            return f"refused={done.returncode} " + " ".join(first.split()[:2])
        result = hashlib.sha256((folder / "test.txt.out").read_bytes()).hexdigest()
        return f"result={result} model={model_digest(folder / 'model.json')}"
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def loop_sets(program_prefix, fixture, wanted):
    """The row-loop sets to run: baseline, and avx2 where this processor has it."""
    sets = ["baseline"]
    probe = subprocess.run(program_prefix + ["--version"], capture_output=True,
                           env=dict(os.environ, MIXFIT_ROW_LOOPS="avx2"))
    if probe.returncode == 0:
        sets.append("avx2")
    else:
        print("frozen_bits: avx2 row loops skipped: this processor lacks AVX2")
    if wanted:
        missing = [s for s in wanted if s not in sets]
        if missing:
            print(f"SKIP: this processor lacks the row loops {' and '.join(missing)}")
            sys.exit(SKIP)
        sets = wanted
    return sets


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", help="mixfit")
    parser.add_argument("--mpi-program", help="mixfit-mpi (with --mpiexec)")
    parser.add_argument("--mpiexec", help="mpiexec or mpirun")
    parser.add_argument("--regenerate", action="store_true",
                        help="write the digests of --program into the table")
    parser.add_argument("--only", choices=["normalised"],
                        help="only the rows of the normalised models")
    parser.add_argument("--loops", nargs="*", choices=["baseline", "avx2"], default=None,
                        help="the row-loop sets to run (default: every set the processor has)")
    args = parser.parse_args()
    # The runs happen in folders of their own: the programs by absolute path.
    for name in ("program", "mpi_program"):
        if getattr(args, name):
            setattr(args, name, str(pathlib.Path(getattr(args, name)).resolve()))

    rows = read_table()
    chosen = [row for row in rows if args.only is None or normalised(row)]
    fixture = pathlib.Path(tempfile.mkdtemp(prefix="frozen-fixture-"))
    try:
        write_fixture(fixture)
        if args.regenerate:
            if not args.program:
                parser.error("--regenerate needs --program")
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                found = list(pool.map(lambda row: run_once([args.program], row,
                                                           {"MIXFIT_THREADS": "1"}, fixture),
                                      chosen))
            for row, expected in zip(chosen, found):
                row["expected"] = expected
            write_table(rows)
            print(f"frozen_bits: {len(chosen)} rows written to {TABLE}")
            return 0

        runs = []
        if args.mpi_program:
            prefix = [args.mpiexec, "--oversubscribe", "--timeout", "120"]
            if os.geteuid() == 0:
                prefix.append("--allow-run-as-root")
            for loops in loop_sets([args.mpi_program], fixture, args.loops):
                for ranks in RANKS:
                    for threads in MPI_THREADS:
                        for row in chosen:
                            runs.append((prefix + ["-n", str(ranks), args.mpi_program], row,
                                         {"MIXFIT_THREADS": str(threads),
                                          "MIXFIT_ROW_LOOPS": loops},
                                         f"{ranks} ranks, {threads} threads, {loops}"))
            workers = 4
        else:
            if not args.program:
                parser.error("give --program, or --mpi-program and --mpiexec")
            for loops in loop_sets([args.program], fixture, args.loops):
                for threads in THREADS:
                    for row in chosen:
                        runs.append(([args.program], row, {"MIXFIT_THREADS": str(threads),
                                                           "MIXFIT_ROW_LOOPS": loops},
                                     f"{threads} threads, {loops}"))
            workers = 4
        failures = 0
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            outcomes = pool.map(lambda run: run_once(run[0], run[1], run[2], fixture), runs)
            for (_, row, _, how), found in zip(runs, outcomes):
                if found != row["expected"]:
                    failures += 1
                    print(f"FAIL {row['name']} ({how}):\n  expected {row['expected']}\n"
                          f"  found    {found}")
        print(f"frozen_bits: {len(runs) - failures} of {len(runs)} runs reproduce the table")
        return 1 if failures else 0
    finally:
        shutil.rmtree(fixture, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
