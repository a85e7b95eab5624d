"""The Python package's extension, built by the project's own CMake.

pyproject.toml holds the metadata; this file only builds the module
_fracenhance with CMake (the library, the tool's loader and encoder, the
bindings) and puts it into the package. The version is the CMake project's.
CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: every CPU).
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent
# Beside the CMake build directories, which /build*/ keeps out of git.
BUILD = "build-python-package"


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(fracenhance VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(SOURCE), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_TESTING=OFF", "-DFRACENHANCE_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}"]
        build = ["cmake", "--build", str(tree), "--target", "fracenhance_python"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["--parallel", str(os.cpu_count() or 1)]
        subprocess.run(configure, check=True)
        subprocess.run(build, check=True)
        built = tree / "python" / "fracenhance" / pathlib.Path(self.get_ext_filename(ext.name)).name
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


os.makedirs(SOURCE / BUILD, exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[Extension("fracenhance._fracenhance", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD}, "egg_info": {"egg_base": BUILD}},
)
