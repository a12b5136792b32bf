"""Where `cmake --install` puts the package: the folder the interpreter imports from for the
prefix (cmake/python_site_dir.py, run by the interpreter the module is built for)."""
import os
import subprocess
import sys
import sysconfig

import pytest

SCRIPT = os.path.join(os.environ.get("MIXFIT_SOURCE_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..")), "cmake", "python_site_dir.py")
VERSION = f"python{sys.version_info.major}.{sys.version_info.minor}"
DEBIAN = "deb_system" in sysconfig.get_scheme_names()


def site_dir(prefix, home=None):
    env = dict(os.environ)
    if home is not None:
        env["HOME"] = home
    return subprocess.run([sys.executable, SCRIPT, prefix], check=True, capture_output=True,
                          text=True, env=env).stdout.strip()


def expected_for(prefix):
    if not DEBIAN:  # a venv, pyenv, conda: the interpreter's own scheme
        return sysconfig.get_path("platlib", "posix_prefix",
                                  vars={"base": prefix, "platbase": prefix})
    if prefix == "/usr":
        return "/usr/lib/python3/dist-packages"
    return f"{prefix}/lib/{VERSION}/dist-packages"  # /usr/local: not local/local


@pytest.mark.parametrize("given, prefix", [
    ("/usr", "/usr"), ("/usr/", "/usr"), ("/usr/local", "/usr/local"),
    ("/opt/mixfit", "/opt/mixfit"), ("/opt/mixfit/../mixfit", "/opt/mixfit"),
])
def test_prefixes(given, prefix):
    assert site_dir(given) == expected_for(prefix)


def test_debian_interpreter_searches_the_system_folders():
    if DEBIAN:
        searched = [os.path.realpath(p) for p in sys.path]
        for prefix in ("/usr", "/usr/local"):
            assert os.path.realpath(site_dir(prefix)) in searched, prefix


def test_the_users_own_base_gives_the_user_site(tmp_path):
    home = str(tmp_path)
    expected = subprocess.run(
        [sys.executable, "-c", "import site; print(site.getusersitepackages())"], check=True,
        capture_output=True, text=True, env={**os.environ, "HOME": home}).stdout.strip()
    assert site_dir(os.path.join(home, ".local"), home=home) == expected
    assert expected.startswith(home)
