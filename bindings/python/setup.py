# The package's version, for setuptools (pyproject.toml names it dynamic). The CMake build's copy of
# this folder holds quorlyncap/_version.py, written from the project's version; a checkout
# (pip install ./bindings/python) has none, and takes project()'s version from the top
# CMakeLists.txt and writes _version.py into the built package. Neither there: one line, no trace.
import os
import re
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
WRITTEN = os.path.join(HERE, "quorlyncap", "_version.py")
CMAKELISTS = os.path.join(HERE, "..", "..", "CMakeLists.txt")


def checkout_version():
    try:
        with open(CMAKELISTS, encoding="utf-8") as f:
            found = re.search(r"^project\(QuorlynCap VERSION ([0-9.]+)", f.read(), re.M)
    except OSError:
        found = None
    if not found:
        sys.exit("quorlyncap: no version: quorlyncap/_version.py (written by the CMake build) is missing"
                 " and no QuorlynCap CMakeLists.txt is two folders up; build from a checkout or a release")
    return found.group(1)


if os.path.exists(WRITTEN):
    values = {}
    with open(WRITTEN, encoding="utf-8") as f:
        exec(f.read(), values)
    VERSION, VERSION_FILE = values["VERSION"], None
else:
    VERSION = checkout_version()
    VERSION_FILE = ("# Written by setup.py from the checkout's project() version.\n"
                    f'VERSION = "{VERSION}"\nLIBRARY_VERSION = "{VERSION}"\n')


class BuildPy(build_py):
    def run(self):
        super().run()
        if VERSION_FILE is not None:
            with open(os.path.join(self.build_lib, "quorlyncap", "_version.py"), "w", encoding="utf-8") as f:
                f.write(VERSION_FILE)


setup(version=VERSION, cmdclass={"build_py": BuildPy})
