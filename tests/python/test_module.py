"""The module siftkeys: its arrays hold the key file's numbers, its options
act as sift-keys' do, and its errors are Python exceptions."""
import os
import pathlib
import threading
import time

import numpy as np
import pytest

import siftkeys
from conftest import read_key_file, read_pgm


def as_printed(values):
    return np.array([["%5.3f" % v for v in row] for row in values], dtype=object)


def test_arrays_hold_the_key_files_numbers(sift_keys, photo):
    path = photo("cliffs_640x480.pgm")
    heads, values = read_key_file(sift_keys(path).stdout.decode())
    keypoints, descriptors, responses = siftkeys.extract(read_pgm(path))
    assert keypoints.dtype == np.float32 and keypoints.shape == (len(heads), 4)
    assert descriptors.dtype == np.uint8 and descriptors.shape == (len(heads), 128)
    assert responses.dtype == np.float32 and responses.shape == (len(heads),)
    # The key file prints y first.
    assert (as_printed(keypoints[:, [1, 0, 2, 3]]) == heads).all()
    assert (descriptors == np.minimum(values, 255)).all()
    assert (responses > siftkeys.PEAK_THRESHOLD).all()


def test_paths_and_arrays_give_the_same_points(photo, tmp_path):
    path = photo("camera_64x48.pgm")
    from_array = siftkeys.extract(read_pgm(path), threads=1)
    for given in (str(path), path, os.fsencode(path)):
        for a, b in zip(from_array, siftkeys.extract(given, threads=3)):
            assert np.array_equal(a, b)
    # A view with strides of its own is read as the array it shows.
    big = read_pgm(photo("cliffs_640x480.pgm"))
    view = big[40:300:2, 100:500]
    for a, b in zip(siftkeys.extract(view), siftkeys.extract(np.ascontiguousarray(view))):
        assert np.array_equal(a, b)


def test_options(photo):
    image = read_pgm(photo("cliffs_640x480.pgm"))
    points, descriptors, responses = siftkeys.extract(image)

    capped = siftkeys.extract(image, max_features=50)
    order = np.argsort(-responses, kind="stable")[:50]
    kept = np.sort(order)  # the strongest, in the engine's order
    for a, b in zip(capped, (points[kept], descriptors[kept], responses[kept])):
        assert np.array_equal(a, b)

    strict = siftkeys.extract(image, peak_threshold=0.02, edge_threshold=5)
    assert 0 < len(strict[0]) < len(points)
    assert (strict[2] > 0.02).all()
    rows = {tuple(p) for p in points.tolist()}
    assert all(tuple(p) in rows for p in strict[0].tolist())

    small = siftkeys.extract(image, max_image_size=320)
    assert 0 < len(small[0]) < len(points)
    x, y = small[0][:, 0], small[0][:, 1]
    assert x.min() >= 0 and x.max() <= 639 and y.min() >= 0 and y.max() <= 479
    same = siftkeys.extract(image, max_image_size=640)
    assert all(np.array_equal(a, b) for a, b in zip(same, (points, descriptors, responses)))


@pytest.mark.parametrize(
    "image, options, error, says",
    [
        (np.zeros((8, 8), np.float32), {}, TypeError, "uint8"),
        (np.zeros((8, 8, 3), np.uint8), {}, ValueError, "2-D"),
        (np.zeros((0, 8), np.uint8), {}, ValueError, "not valid"),
        ([[1, 2], [3, 4]], {}, TypeError, "array or a path"),
        ("/nonexistent/image.png", {}, OSError, "cannot read"),
        (np.zeros((8, 8), np.uint8), {"max_features": -1}, ValueError, "max_features"),
        (np.zeros((8, 8), np.uint8), {"edge_threshold": 0.0}, ValueError, "edge_threshold"),
        (np.zeros((8, 8), np.uint8), {"threads": -2}, ValueError, "threads"),
    ],
)
def test_errors(image, options, error, says):
    with pytest.raises(error, match=says):
        siftkeys.extract(image, **options)


def test_an_undecodable_file_is_a_value_error(tmp_path):
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"no image here")
    with pytest.raises(ValueError, match="bad.png"):
        siftkeys.extract(bad)


def test_the_engine_runs_without_the_gil(photo):
    """While one thread extracts, another keeps running Python: the longest
    pause between its steps is far shorter than the extraction."""
    image = read_pgm(photo("cliffs.pgm"))
    started = time.monotonic()
    siftkeys.extract(image, threads=1)
    alone = time.monotonic() - started

    worker = threading.Thread(target=siftkeys.extract, args=(image,), kwargs={"threads": 1})
    worker.start()
    longest, last = 0.0, time.monotonic()
    while worker.is_alive():
        now = time.monotonic()
        longest, last = max(longest, now - last), now
    worker.join()
    assert longest < alone / 2, (longest, alone)
