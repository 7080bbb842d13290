"""Builds the extension picmeta._picmeta with the project's CMake.

pip runs this (`pip install --no-build-isolation .`); the metadata is in
pyproject.toml.  CMake builds the libraries, the tool's reading and the
extension in Release, then installs the extension and the two libraries it
needs (libpicmeta, libpixmark) into the package's folder, where the
extension finds them.  Qt 6 Core comes from the system (libqt6core6).
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        stage = Path(self.build_temp).resolve() / "stage"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DPICMETA_PYTHON=ON", "-DPICMETA_PYTHON_BUNDLE=ON",
            "-DPICMETA_TEST=OFF", "-DPICMETA_DEMO=OFF", "-DPICMETA_INSTALL=OFF",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_picmeta"], check=True)
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", str(build), "--component", "python",
                        "--prefix", str(stage)], check=True)
        target = Path(self.get_ext_fullpath(ext.name)).parent
        target.mkdir(parents=True, exist_ok=True)
        # The libraries under their SONAME (libpicmeta.so.0), which the
        # extension asks for: a wheel cannot hold the symbolic link.
        files = list((stage / "picmeta").iterdir())
        linked = {f.resolve() for f in files if f.is_symlink()}
        for f in files:
            if f.resolve() not in linked or f.is_symlink():
                shutil.copy2(f, target / f.name)


setup(ext_modules=[Extension("picmeta._picmeta", sources=[])], cmdclass={"build_ext": CMakeBuild})
