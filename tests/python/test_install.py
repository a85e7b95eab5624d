"""The package as pip builds and installs it, offline, into a venv on the
system's site packages: the installed copy, not the build tree, against
the tool."""
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = os.environ.get("FRACENHANCE_EXE", str(ROOT / "build" / "fracenhance"))

# Run inside the venv, away from the source tree: the package found must be
# the installed one, and it must give the tool's bytes.
CHECK = r"""
import importlib.metadata, os, subprocess, sys
import numpy as np
import fracenhance, fracenhance.dask
assert fracenhance.__file__.startswith(sys.prefix), fracenhance.__file__
assert importlib.metadata.metadata("fracenhance")["License"] == "Apache-2.0"
sample, tool = sys.argv[1], sys.argv[2]
subprocess.run([tool, "-o", "tool.png", "-a", "0.7", sample], check=True, capture_output=True)
fracenhance.imwrite("python.png", fracenhance.enhance(fracenhance.imread(sample), 0.7))
assert open("python.png", "rb").read() == open("tool.png", "rb").read()
"""


def run(args, cwd, env):
    done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True)
    assert done.returncode == 0, f"{args} failed:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done


def test_pip_wheel_and_pip_install_give_the_working_package(tmp_path):
    source = tmp_path / "source"
    # The source without the build trees at its root, git's files or caches.
    def ignored(directory, names):
        top = pathlib.Path(directory) == ROOT
        return [n for n in names if (top and (n.startswith("build") or n == ".git")) or n in ("node_modules", "__pycache__")]
    shutil.copytree(ROOT, source, ignore=ignored)
    venv = tmp_path / "venv"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(CMAKE_BUILD_PARALLEL_LEVEL="4", PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], tmp_path, env)
    pip = [str(venv / "bin" / "python"), "-m", "pip"]

    run(pip + ["wheel", "--no-build-isolation", "--no-deps", "-w", str(tmp_path / "wheels"), str(source)], tmp_path, env)
    (wheel,) = (tmp_path / "wheels").glob("fracenhance-*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    assert {"fracenhance/__init__.py", "fracenhance/dask/__init__.py", "fracenhance/dask/__main__.py"} <= set(names)
    assert any(n.startswith("fracenhance/_fracenhance.") and n.endswith(".so") for n in names)

    # The second build reuses the first one's CMake tree in the source.
    run(pip + ["install", "--no-build-isolation", str(source)], tmp_path, env)
    run([str(venv / "bin" / "python"), "-c", CHECK, str(ROOT / "samples" / "camera.png"), TOOL], tmp_path, env)
    usage = run([str(venv / "bin" / "fracenhance-dask"), "--help"], tmp_path, env)
    assert "usage:" in usage.stdout
