#!/usr/bin/python3
"""Times the Python module beside the program on one generated set (default 1,000,000 x 4, k = 3).

    PYTHONPATH=<build>/python bench/python_fit.py --program <build>/src/mixfit [--rows N]
        [--threads T] [--repeats R]

Figures (the median of R runs, each on a quiet file cache after one warm-up read):
  program reading   `mixfit train test 0`: reads the training file, then stops at the cluster
                    count (start-up included)
  program training  `mixfit train tiny-test 3` minus the reading run: initialisation and EM
  module reading    mixfit.read_training(train)
  module fit        mixfit.fit(X, 3) on the array read
  scikit-learn      GaussianMixture(3, covariance_type="spherical") from the same starting
                    means (when installed), with its own iterations, for comparison
It also checks that the module's result bytes are the program's, and reports the memory the
fit allocates through numpy (no copy for a C-ordered float64 array).

    PYTHONPATH=<build>/python bench/python_fit.py --estimators [--shapes 1000000x4x3,100000x64x10]
        [--threads T] [--repeats R]

times instead mixfit.GaussianMixture(k, covariance_type=C, random_state=0).fit(X) against
scikit-learn's GaussianMixture with the same parameters, for each covariance type the module
fits, on generated blobs of each shape N x D x k; each fit is timed whole, its start included.
The report names the module's order of sums and the BLAS scikit-learn ran on.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np

import mixfit


def median_time(action, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times), max(times)


def blas_of_numpy():
    """The BLAS numpy (and so scikit-learn) calls, as threadpoolctl or numpy's build reports it."""
    try:
        import threadpoolctl
        found = [f"{pool.get('internal_api')} {pool.get('version')} ({pool.get('num_threads')} threads)"
                 for pool in threadpoolctl.threadpool_info() if pool.get("user_api") == "blas"]
        if found:
            return ", ".join(found)
    except ImportError:
        pass
    # Debian's numpy links libblas.so.3, which the alternatives system points at one BLAS.
    for folder in ("/usr/lib/x86_64-linux-gnu", "/usr/lib"):
        library = pathlib.Path(folder, "libblas.so.3")
        if library.exists():
            return str(library.resolve())
    return "unknown"


def compare_estimators(args):
    try:
        from sklearn.mixture import GaussianMixture as Theirs
    except ImportError:
        print("scikit-learn: not installed")
        return 0
    threads = args.threads or len(os.sched_getaffinity(0))
    print(f"whole fits, median of {args.repeats}; mixfit on {threads} threads, sums \"ordered\" "
          f"(one chain per sum in row order); scikit-learn on numpy's BLAS: {blas_of_numpy()}")
    print(f"{'shape':>16} {'covariance':>10} {'mixfit s':>9} {'iters':>5} {'sklearn s':>9} "
          f"{'iters':>5} {'faster':>7} {'max |mean diff|':>16}")
    for shape in args.shapes.split(","):
        n, d, k = (int(part) for part in shape.split("x"))
        rng = np.random.default_rng(2026)
        centres = rng.normal(size=(k, d)) * 4
        X = centres[rng.integers(0, k, size=n)] + rng.normal(size=(n, d))
        for covariance_type in ("spherical", "diag", "full", "tied"):
            ours = mixfit.GaussianMixture(k, covariance_type=covariance_type, random_state=0,
                                          threads=threads)
            try:
                ours.fit(X[:1000])
            except ValueError:
                print(f"{shape:>16} {covariance_type:>10}   not fitted by this module yet")
                continue
            theirs = Theirs(k, covariance_type=covariance_type, random_state=0)
            ours_time = median_time(lambda: ours.fit(X), args.repeats)
            theirs_time = median_time(lambda: theirs.fit(X), args.repeats)
            gap = np.abs(np.sort(ours.means_, axis=0) - np.sort(theirs.means_, axis=0)).max()
            print(f"{shape:>16} {covariance_type:>10} {ours_time[0]:9.3f} {ours.n_iter_:5} "
                  f"{theirs_time[0]:9.3f} {theirs.n_iter_:5} {theirs_time[0] / ours_time[0]:7.1f} "
                  f"{gap:16.3g}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--estimators", action="store_true",
                        help="time mixfit.GaussianMixture against scikit-learn's")
    parser.add_argument("--shapes", default="1000000x4x3,100000x64x10")
    parser.add_argument("--program")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dimension", type=int, default=4)
    parser.add_argument("--k", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if args.estimators:
        return compare_estimators(args)
    if not args.program:
        parser.error("--program is needed (or --estimators)")
    threads = args.threads or len(os.sched_getaffinity(0))

    rng = np.random.default_rng(2026)
    centres = rng.normal(size=(args.k, args.dimension)) * 4
    rows = centres[rng.integers(0, args.k, size=args.rows)] + rng.normal(size=(args.rows, args.dimension))
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        np.savetxt(folder / "train.txt", rows, fmt="%.6f", delimiter=" ")
        with open(folder / "test.txt", "w") as out:
            for row in rows[:1000]:
                out.write(" ".join(f"{v:.6f}" for v in row) + " x\n")
        env = dict(os.environ, MIXFIT_THREADS=str(threads))

        def run(*arguments, ok=True):
            done = subprocess.run([args.program, *arguments], cwd=folder, env=env,
                                  capture_output=True, check=False)
            if ok and done.returncode != 0:
                sys.exit(f"program failed: {done.stdout.decode()}")

        run("train.txt", "test.txt", "0", ok=False)  # warms the file cache
        reading = median_time(lambda: run("train.txt", "test.txt", "0", ok=False), args.repeats)
        whole = median_time(lambda: run("train.txt", "test.txt", str(args.k)), args.repeats)
        expected = (folder / "test.txt.out").read_bytes()

        X = mixfit.read_training(str(folder / "train.txt"), threads=threads)
        module_reading = median_time(lambda: mixfit.read_training(str(folder / "train.txt"), threads=threads),
                                     args.repeats)
        models = []
        module_fit = median_time(lambda: models.append(mixfit.fit(X, args.k, threads=threads)), args.repeats)
        model = models[-1]
        T, labels = mixfit.read_test(str(folder / "test.txt"), X.shape[1])
        mixfit.write_result(str(folder / "module.out"), T, labels, model.posteriors(T, threads=threads))
        same = (folder / "module.out").read_bytes() == expected

        tracemalloc.start()
        mixfit.fit(X, args.k, threads=threads)
        c_peak = tracemalloc.get_traced_memory()[1]
        F = np.asfortranarray(X)
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        mixfit.fit(F, args.k, threads=threads)
        f_peak = tracemalloc.get_traced_memory()[1] - base
        tracemalloc.stop()
        del F

    training = whole[0] - reading[0]
    print(f"{args.rows} x {args.dimension}, k = {args.k}, {threads} threads, {model.iterations} iterations; "
          f"median of {args.repeats} (min - max)")
    print(f"{'':24}{'seconds':>10}{'ratio':>8}")
    print(f"{'program reading':24}{reading[0]:10.3f}          ({reading[1]:.3f} - {reading[2]:.3f})")
    print(f"{'module read_training':24}{module_reading[0]:10.3f}{module_reading[0] / reading[0]:8.2f}"
          f"  ({module_reading[1]:.3f} - {module_reading[2]:.3f})")
    print(f"{'program training':24}{training:10.3f}          (whole run {whole[0]:.3f})")
    print(f"{'module fit':24}{module_fit[0]:10.3f}{module_fit[0] / training:8.2f}"
          f"  ({module_fit[1]:.3f} - {module_fit[2]:.3f})")
    try:
        from sklearn.mixture import GaussianMixture
    except ImportError:
        print("scikit-learn: not installed")
    else:
        sk = GaussianMixture(args.k, covariance_type="spherical", means_init=X[: args.k], tol=1e-6,
                             max_iter=10_000)
        sk_time = median_time(lambda: sk.fit(X), 1)
        per_sk = sk_time[0] / sk.n_iter_
        per_module = module_fit[0] / model.iterations
        print(f"{'scikit-learn spherical':24}{sk_time[0]:10.3f}          ({sk.n_iter_} iterations to its own "
              f"tolerance; per iteration {per_sk * 1e3:.1f} ms, the module {per_module * 1e3:.1f} ms: "
              f"{per_sk / per_module:.1f} times)")
    print(f"result bytes as the program's: {'yes' if same else 'NO'}")
    print(f"numpy memory of a fit: C-ordered float64 {c_peak / 2**20:.1f} MiB, "
          f"Fortran-ordered {f_peak / 2**20:.1f} MiB (the array is {X.nbytes / 2**20:.1f} MiB)")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
