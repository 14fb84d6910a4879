"""sift-keys' feature files: one HDF5 file for a run (read with h5py) and a
numpy archive per image, holding the module's arrays; each file is written
whole or not at all."""
import shutil

import h5py
import numpy as np

import siftkeys
from conftest import read_pgm

NAMES = ["keypoints", "scales", "orientations", "scores", "descriptors"]


def expected(path, **options):
    points, descriptors, responses = siftkeys.extract(read_pgm(path), **options)
    return {"keypoints": points[:, :2], "scales": points[:, 2], "orientations": points[:, 3],
            "scores": responses, "descriptors": descriptors}


def check_arrays(arrays, want):
    assert sorted(arrays) == sorted(NAMES)
    for name in NAMES:
        got = np.asarray(arrays[name])
        assert got.dtype == want[name].dtype, name
        assert np.array_equal(got, want[name]), name


def test_h5_holds_a_group_per_image(sift_keys, photo, tmp_path):
    (tmp_path / "in" / "sub").mkdir(parents=True)
    shutil.copy(photo("camera_64x48.pgm"), tmp_path / "in" / "a.pgm")
    shutil.copy(photo("cliffs_640x480.pgm"), tmp_path / "in" / "sub" / "b.pgm")
    out = tmp_path / "features.h5"
    sift_keys("--format", "h5", "--out", out, "--recursive", tmp_path / "in")
    with h5py.File(out, "r") as f:
        assert sorted(f.keys()) == ["a.pgm", "sub"]
        check_arrays(f["a.pgm"], expected(photo("camera_64x48.pgm")))
        check_arrays(f["sub/b.pgm"], expected(photo("cliffs_640x480.pgm")))
        assert f["sub/b.pgm/keypoints"].shape[1] == 2

    # Images given one by one are named by their paths; the options apply.
    sift_keys("--format", "h5", "--max-features", "30", photo("camera_64x48.pgm"), out)
    with h5py.File(out, "r") as f:
        (group,) = f.visit(lambda name: name if name.endswith(".pgm") else None),
        assert group.endswith("tests/data/camera_64x48.pgm")
        check_arrays(f[group], expected(photo("camera_64x48.pgm"), max_features=30))


def test_npz_per_image(sift_keys, photo, tmp_path):
    sift_keys("--format", "npz", "--out", tmp_path / "out", photo("camera_64x48.pgm"),
              photo("cliffs_640x480.pgm"))
    for name in ("camera_64x48", "cliffs_640x480"):
        with np.load(tmp_path / "out" / f"{name}.npz") as z:
            check_arrays({k: z[k] for k in z.files}, expected(photo(f"{name}.pgm")))
    # An image without key points gives empty arrays of the right shapes.
    flat = tmp_path / "flat.pgm"
    flat.write_bytes(b"P5\n32 32\n255\n" + bytes(32 * 32))
    sift_keys("--format", "npz", flat, tmp_path / "flat.npz")
    with np.load(tmp_path / "flat.npz") as z:
        assert z["keypoints"].shape == (0, 2) and z["descriptors"].shape == (0, 128)


def test_failures_leave_the_old_file(sift_keys, photo, tmp_path):
    bad = tmp_path / "bad.pgm"
    bad.write_bytes(b"P5\n48 40\n255\nshort")
    for fmt, out in (("h5", tmp_path / "f.h5"), ("npz", tmp_path / "f.npz")):
        out.write_bytes(b"old content")
        done = sift_keys("--format", fmt, bad, out, check=False)
        assert done.returncode == 1 and b"bad.pgm" in done.stderr
        assert out.read_bytes() == b"old content"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.pgm", "f.h5", "f.npz"]

    # A run with a bad image among good ones keeps the good ones' groups.
    done = sift_keys("--format", "h5", "--out", tmp_path / "f.h5", bad,
                     photo("camera_64x48.pgm"), check=False)
    assert done.returncode == 1
    with h5py.File(tmp_path / "f.h5", "r") as f:
        names = []
        f.visit(lambda n: names.append(n) if n.endswith(".pgm") else None)
        assert len(names) == 1 and names[0].endswith("camera_64x48.pgm")
