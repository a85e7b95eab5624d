"""fracenhance.imread and imwrite against the tool, on every sample and
format fixture."""
import os
import pathlib
import stat
import subprocess

import numpy as np
import pytest
from PIL import Image

import fracenhance

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = os.environ.get("FRACENHANCE_EXE", str(ROOT / "build" / "fracenhance"))
FIXTURES = ROOT / "tests" / "fixtures"
FILES = sorted([*(ROOT / "samples").glob("*.png"), *FIXTURES.glob("*.*"), *(FIXTURES / "formats").iterdir(),
                *(FIXTURES / "tiff").iterdir()])


def tool(tmp_path, args):
    return subprocess.run([TOOL] + args, cwd=tmp_path, capture_output=True, text=True)


def result_samples(path, depth):
    """A result PNG's samples, read by Pillow rather than by imread."""
    result = Image.open(path)
    assert result.mode == ("L" if depth == 8 else "I")
    return np.asarray(result).astype(np.uint8 if depth == 8 else np.uint16)


@pytest.mark.parametrize("path", FILES, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_enhancing_what_imread_reads_gives_the_tools_file(tmp_path, path):
    for depth in (8, 16):
        for alpha in (None, 0.7):
            args = ["--depth", str(depth), "-o", "tool.png", str(path)] + ([] if alpha is None else ["-a", str(alpha)])
            run = tool(tmp_path, args)
            if run.returncode != 0:
                # Where the tool cannot load the file, imread cannot either,
                # with the tool's line.
                assert run.stderr.startswith(f"Failed to load: {path}\n")
                with pytest.raises(OSError, match=f"^Failed to load: {path} \\("):
                    fracenhance.imread(path, depth)
                continue
            image = fracenhance.imread(path, depth)
            assert image.dtype == (np.uint8 if depth == 8 else np.uint16) and image.ndim == 2
            result = fracenhance.enhance(image, alpha, depth)
            np.testing.assert_array_equal(result, result_samples(tmp_path / "tool.png", depth))
            fracenhance.imwrite(tmp_path / "python.png", result)
            assert (tmp_path / "python.png").read_bytes() == (tmp_path / "tool.png").read_bytes()
    # The classic form at depth 8, whose file is the same.
    if tool(tmp_path, [str(path)]).returncode == 0:
        fracenhance.imwrite(str(tmp_path / "python.png"), fracenhance.enhance(fracenhance.imread(str(path))))
        classic = tmp_path / (os.path.splitext(path.name)[0] + "_enhanced.png")
        assert (tmp_path / "python.png").read_bytes() == classic.read_bytes()


def test_imread_errors_are_os_errors_with_the_tools_line(tmp_path):
    (tmp_path / "text.png").write_text("not an image\n")
    locked = tmp_path / "locked.png"
    locked.write_bytes((ROOT / "samples" / "camera.png").read_bytes())
    locked.chmod(0)
    (tmp_path / "-").write_bytes((ROOT / "samples" / "camera.png").read_bytes())
    cases = [
        ("missing.png", FileNotFoundError, "No such file or directory"),
        (".", IsADirectoryError, "Is a directory"),
        ("text.png", OSError, "not an image of a known kind"),
    ]
    if os.geteuid() != 0:  # root opens any file
        cases.append(("locked.png", PermissionError, "Permission denied"))
    os.chdir(tmp_path)
    for name, error, reason in cases:
        with pytest.raises(error) as raised:
            fracenhance.imread(name)
        assert str(raised.value) == f"Failed to load: {name} ({reason})"
        assert type(raised.value) is error
    # "-" is a file, never standard input; paths may be bytes or path objects.
    np.testing.assert_array_equal(fracenhance.imread("-"), fracenhance.imread(ROOT / "samples" / "camera.png"))
    np.testing.assert_array_equal(fracenhance.imread(b"-"), fracenhance.imread(pathlib.Path("-")))
    for bad, error in ((None, TypeError), ("a\0b", ValueError)):
        with pytest.raises(error):
            fracenhance.imread(bad)
    with pytest.raises(ValueError, match="depth must be 8 or 16"):
        fracenhance.imread("-", 12)


def test_imwrite_replaces_whole_files_and_refuses_what_is_no_grey_image(tmp_path):
    image = np.arange(12 * 7, dtype=np.uint16).reshape(12, 7) * 700
    out = tmp_path / "out.png"
    out.write_bytes(b"old")
    out.chmod(0o640)
    link = tmp_path / "link.png"
    link.symlink_to(out)
    fracenhance.imwrite(link, image[::2])  # strided: written as its copy
    assert link.is_symlink() is False and out.read_bytes() == b"old"
    np.testing.assert_array_equal(fracenhance.imread(link, 16), image[::2])
    fracenhance.imwrite(out, image.astype(">u2"))  # the other byte order
    np.testing.assert_array_equal(fracenhance.imread(out, 16), image)
    fracenhance.imwrite(out, image.astype(np.uint8))
    assert stat.S_IMODE(out.stat().st_mode) == 0o640  # a replaced file keeps its mode
    np.testing.assert_array_equal(fracenhance.imread(out), image.astype(np.uint8))
    for path, array, error, text in [
        (tmp_path / "no" / "x.png", image, FileNotFoundError, "No such file or directory"),
        (tmp_path, image, IsADirectoryError, "Is a directory"),
    ]:
        with pytest.raises(error) as raised:
            fracenhance.imwrite(path, array)
        assert str(raised.value) == f"Failed to write: {path} ({text})"
    for array, error in ((image.astype(bool), TypeError), (image.astype(np.int32), ValueError),
                         (np.zeros((2, 2, 3), np.uint8), ValueError), (np.zeros((0, 3), np.uint8), ValueError)):
        with pytest.raises(error):
            fracenhance.imwrite(tmp_path / "bad.png", array)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.png", "out.png"]  # no temporary file left
