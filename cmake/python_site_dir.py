"""Prints the folder that the running interpreter imports packages from for an install prefix.

Usage: python3 python_site_dir.py PREFIX

Debian's own interpreter searches PREFIX/lib/python3/dist-packages for PREFIX /usr (where Debian's
packages go) and PREFIX/lib/python3.X/dist-packages for every other prefix (/usr/local, a home
folder). Its default scheme, posix_local, would add a second "local" under /usr/local, and its
posix_prefix scheme names site-packages, which it never searches, so neither is taken. Every other
interpreter (a venv, pyenv, conda, one built from source) uses its own posix_prefix scheme.
For every interpreter the user's own base (~/.local) gives the user's site folder, which the
interpreter searches unless user sites are off.
"""
import os
import site
import sys
import sysconfig


def site_dir(prefix: str) -> str:
    prefix = os.path.normpath(os.path.abspath(prefix))
    user_base = site.getuserbase()
    if user_base and os.path.realpath(prefix) == os.path.realpath(user_base):
        return site.getusersitepackages()
    if "deb_system" in sysconfig.get_scheme_names():
        if prefix == "/usr":
            return sysconfig.get_path("platlib", "deb_system",
                                      vars={"base": prefix, "platbase": prefix})
        version = f"python{sys.version_info.major}.{sys.version_info.minor}"
        return os.path.join(prefix, "lib", version, "dist-packages")
    return sysconfig.get_path("platlib", "posix_prefix", vars={
        "base": prefix, "platbase": prefix, "installed_base": prefix,
        "installed_platbase": prefix})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python_site_dir.py PREFIX")
    print(site_dir(sys.argv[1]))
