"""Shared set-up of the Python tests: the module and programs of a build.

SIFT_BUILD_DIR names the build (default: build/ at the top of the tree); the
module is imported from its python/ folder unless SIFT_PYTHON_FROM_PATH=1,
which takes the one on the interpreter's path (an installed module).
"""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("SIFT_BUILD_DIR", ROOT / "build")).resolve()
DATA = ROOT / "tests" / "data"

if os.environ.get("SIFT_PYTHON_FROM_PATH") != "1":
    sys.path.insert(0, str(BUILD / "python"))


def read_pgm(path):
    """The samples of a binary 8-bit PGM without comments (the test photos)."""
    data = pathlib.Path(path).read_bytes()
    words = data.split(maxsplit=4)
    assert words[0] == b"P5" and words[3] == b"255", path
    width, height = int(words[1]), int(words[2])
    return np.frombuffer(words[4][: width * height], np.uint8).reshape(height, width)


def read_key_file(text):
    """The numbers of a worker key text: an N x 4 array of its position
    lines as printed (y, x, scale, orientation as strings) and the N x 128
    descriptor integers."""
    lines = text.splitlines()
    count = int(lines[0].split()[0])
    heads = [lines[1 + 2 * i].split() for i in range(count)]
    values = [list(map(int, lines[2 + 2 * i].split())) for i in range(count)]
    return np.array(heads, dtype=object).reshape(count, 4), np.array(values, np.int64).reshape(count, 128)


@pytest.fixture(scope="session")
def sift_keys():
    program = BUILD / "tools" / "sift-keys"
    assert program.exists(), f"{program} is not built"

    def run(*args, check=True):
        done = subprocess.run([str(program), *map(str, args)], capture_output=True, timeout=300)
        if check:
            assert done.returncode == 0, done.stderr.decode()
        return done

    return run


@pytest.fixture(scope="session")
def photo():
    def path(name):
        p = DATA / name
        assert p.exists(), f"test photo {p} missing"
        return p

    return path
