"""`pip install .` from the repository: the module builds in a fresh virtual
environment (with the system's numpy), imports from there and gives the
build's numbers. It needs pip's index for the build backend; set
SIFT_TEST_PIP=0 to leave it out."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT


@pytest.mark.skipif(os.environ.get("SIFT_TEST_PIP") == "0", reason="SIFT_TEST_PIP=0")
def test_pip_install_builds_the_module(tmp_path, photo):
    env_dir = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)],
                   check=True, timeout=120)
    python = env_dir / "bin" / "python"
    done = subprocess.run([str(python), "-m", "pip", "install", "--quiet", str(ROOT)],
                          capture_output=True, timeout=1500, cwd=tmp_path)
    assert done.returncode == 0, done.stdout.decode()[-3000:] + done.stderr.decode()[-3000:]
    check = textwrap.dedent(f"""
        import sys, numpy, siftkeys
        assert siftkeys.__file__.startswith({str(env_dir)!r}), siftkeys.__file__
        k, d, r = siftkeys.extract({str(photo("camera_64x48.pgm"))!r})
        numpy.savez({str(tmp_path / "pip.npz")!r}, k=k, d=d, r=r)
    """)
    subprocess.run([str(python), "-c", check], check=True, timeout=120, cwd=tmp_path)

    import numpy as np
    import siftkeys

    with np.load(tmp_path / "pip.npz") as z:
        for got, want in zip((z["k"], z["d"], z["r"]), siftkeys.extract(photo("camera_64x48.pgm"))):
            assert np.array_equal(got, want)
