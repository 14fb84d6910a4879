"""The folder batch's feature files: sift-cluster with --format h5 (one file
for the batch, read with h5py) and npz (an archive per image, read with
numpy) holds the numbers of the key files the same batch makes by default;
the scores are NaN, since a key file carries no response."""
import os
import shutil
import subprocess

import h5py
import numpy as np
import pytest

from conftest import BUILD, ROOT, read_key_file

NAMES = ["keypoints", "scales", "orientations", "scores", "descriptors"]
IMAGES = {"camera.pgm": "camera.pgm", "sub/cliffs.pgm": "cliffs_640x480.pgm",
          "sub/flat.pgm": None}


def cluster(images, out, *options):
    env = dict(os.environ, SIFT_BUILD_DIR=str(BUILD))
    done = subprocess.run([str(ROOT / "tools" / "sift-cluster"), "run", str(images), str(out),
                           "--recursive", "--workers", "2", *map(str, options)],
                          capture_output=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr.decode()
    return done


@pytest.fixture(scope="module")
def folder(tmp_path_factory, photo):
    for program in ("worker/worker", "depot/depot", "tools/sift-master"):
        assert (BUILD / program).exists(), f"{program} is not built"
    images = tmp_path_factory.mktemp("images")
    (images / "sub").mkdir()
    for name, source in IMAGES.items():
        if source:
            shutil.copy(photo(source), images / name)
        else:  # no key points at all
            (images / name).write_bytes(b"P5\n40 30\n255\n" + bytes(40 * 30))
    return images


def key_arrays(path):
    """The arrays a feature file must hold for the key file at `path`."""
    heads, values = read_key_file(path.read_text())
    return {"keypoints": np.array(heads[:, [1, 0]].astype(float), np.float32).reshape(-1, 2),
            "scales": np.array(heads[:, 2].astype(float), np.float32),
            "orientations": np.array(heads[:, 3].astype(float), np.float32),
            "descriptors": np.minimum(values, 255).astype(np.uint8)}, heads


def check(arrays, key_path, exact=True):
    assert sorted(arrays) == sorted(NAMES)
    want, heads = key_arrays(key_path)
    n = len(heads)
    assert arrays["keypoints"].dtype == np.float32 and arrays["keypoints"].shape == (n, 2)
    assert arrays["descriptors"].dtype == np.uint8 and arrays["descriptors"].shape == (n, 128)
    assert arrays["scores"].dtype == np.float32 and arrays["scores"].shape == (n,)
    assert np.isnan(arrays["scores"]).all()
    assert np.array_equal(arrays["descriptors"], want["descriptors"])
    for name in ("keypoints", "scales", "orientations"):
        assert arrays[name].dtype == np.float32, name
        if exact:
            # Each number prints as the key file printed it.
            got = np.vectorize(lambda v: "%.3f" % v, otypes=[object])(arrays[name].astype(np.float64))
            cols = {"keypoints": [1, 0], "scales": [2], "orientations": [3]}[name]
            text = heads[:, cols].reshape(got.shape)
            assert (got == text).all(), name
        else:
            assert np.allclose(arrays[name], want[name], rtol=0, atol=6e-4), name
    return n


def test_h5_holds_the_key_files_numbers(folder, tmp_path):
    cluster(folder, tmp_path / "keys")
    cluster(folder, tmp_path / "h5", "--format", "h5")
    assert sorted(os.listdir(tmp_path / "h5")) == ["features.h5"]
    with h5py.File(tmp_path / "h5" / "features.h5", "r") as f:
        assert sorted(f.keys()) == ["camera.pgm", "sub"]
        assert sorted(f["sub"].keys()) == ["cliffs.pgm", "flat.pgm"]
        counts = {name: check({k: f[name][k][()] for k in f[name]},
                              tmp_path / "keys" / (name[:-4] + ".key"))
                  for name in IMAGES}
    assert counts["camera.pgm"] > 0 and counts["sub/flat.pgm"] == 0

    # A second batch makes the whole file again: nothing is skipped.
    cluster(folder, tmp_path / "h5", "--format", "h5", "--max-features", "20")
    with h5py.File(tmp_path / "h5" / "features.h5", "r") as f:
        assert f["camera.pgm/keypoints"].shape == (20, 2)
        assert f["sub/cliffs.pgm/descriptors"].shape == (20, 128)


def test_npz_per_image_with_the_shrink(folder, tmp_path):
    cluster(folder, tmp_path / "plain")
    cluster(folder, tmp_path / "npz", "--format", "npz")
    cluster(folder, tmp_path / "keys", "--max-image-size", "300")
    cluster(folder, tmp_path / "npz-small", "--format", "npz", "--max-image-size", "300")
    for name in IMAGES:
        stem = name[:-4]
        with np.load(tmp_path / "npz" / (stem + ".npz")) as z:
            assert sorted(z.files) == sorted(NAMES)
            shown = {k: z[k] for k in z.files}
        check(shown, tmp_path / "plain" / (stem + ".key"))
        # Shrunk: the archive holds the positions mapped back before they
        # are printed, the key file the printed ones.
        with np.load(tmp_path / "npz-small" / (stem + ".npz")) as z:
            check({k: z[k] for k in z.files}, tmp_path / "keys" / (stem + ".key"), exact=False)
    assert not list((tmp_path / "npz").rglob("*.key"))
    # The archives are whole and newer than their images: a second batch
    # sends none of them again.
    again = cluster(folder, tmp_path / "npz", "--format", "npz")
    assert b"skipped: 3 up to date" in again.stdout, again.stdout
