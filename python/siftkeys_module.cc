// The Python module siftkeys: extract() on a 2-D uint8 array or an image
// file, numpy arrays out. The engine runs with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/siftkeys/siftkeys.h"

namespace py = pybind11;

namespace {

// Turns a failed status into the Python exception a caller sees, so the GIL must be held here. For
// the first two cases the Python error is set first, and error_already_set then picks up that
// pending error. The runtime_error reaches Python as RuntimeError through pybind11's own
// translation. Whatever has no case of its own, such as invalid_argument or unsupported_image,
// becomes ValueError; ok would land there too, so the caller tests for it first.
[[noreturn]] void raise(siftkeys::Status status, const std::string& why) {
  switch (status) {
    case siftkeys::Status::unreadable_file:
      PyErr_SetString(PyExc_OSError, why.c_str());
      throw py::error_already_set();
    case siftkeys::Status::out_of_memory:
      PyErr_SetString(PyExc_MemoryError, why.c_str());
      throw py::error_already_set();
    case siftkeys::Status::internal_error:
      throw std::runtime_error(why);
    default:
      throw py::value_error(why);
  }
}

py::tuple extract(py::object image, int threads, int max_features, float peak_threshold,
                  float edge_threshold, int max_image_size) {
  siftkeys::Options options;
  options.threads = threads;
  options.max_features = max_features;
  options.peak_threshold = peak_threshold;
  options.edge_threshold = edge_threshold;
  options.max_image_size = max_image_size;

  // Declared outside the branches because both fill them while the GIL is released; they are plain
  // C++ objects, so no Python state is touched then.
  std::vector<siftkeys::Keypoint> keys;
  std::string why;
  siftkeys::Status status;
  const py::module_ os = py::module_::import("os");
  if (py::isinstance<py::str>(image) || py::isinstance<py::bytes>(image) ||
      py::isinstance(image, os.attr("PathLike"))) {
    py::object path = os.attr("fsdecode")(image);
    // The path is copied into a C++ string while the GIL is still held, so the file can be read
    // without touching the Python object.
    const std::string p = path.cast<std::string>();
    // Being the last local of its block, this is destroyed first: the GIL is back before `path`
    // drops its reference, and before raise() runs below.
    py::gil_scoped_release unlocked;
    status = siftkeys::extract_file(p, options, keys, &why);
  } else {
    if (!py::isinstance<py::array>(image))
      throw py::type_error("extract() wants a 2-D uint8 array or a path");
    py::array any = py::reinterpret_borrow<py::array>(image);
    // Compares dtype objects and converts nothing, so a bool or int64 array is refused with its
    // dtype named.
    if (!any.dtype().is(py::dtype::of<std::uint8_t>()))
      throw py::type_error("extract() wants an array of dtype uint8, not " +
                           py::str(any.dtype()).cast<std::string>());
    if (any.ndim() != 2)
      throw py::value_error("extract() wants a 2-D (grey) array, not one of " +
                            std::to_string(any.ndim()) + " dimensions");
    // Rows of contiguous samples; other layouts are copied into one.
    auto rows = py::array_t<std::uint8_t, py::array::c_style>::ensure(any);
    if (!rows) throw py::error_already_set();
    const py::ssize_t h = rows.shape(0), w = rows.shape(1);
    // 0x7fffffff is 2147483647, the largest int, so the casts in the call below lose nothing; a
    // width of 2147483648 stops here.
    if (w > 0x7fffffff || h > 0x7fffffff) throw py::value_error("the array is too large");
    const std::uint8_t* pixels = rows.data();
    // `rows` holds a reference to the samples for the whole call and outlives this release, so
    // `pixels` stays valid while other Python threads run.
    py::gil_scoped_release unlocked;
    // The rows are contiguous bytes, so the stride equals the width.
    status = siftkeys::extract(pixels, int(w), int(h), std::ptrdiff_t(w), options, keys, &why);
  }
  if (status != siftkeys::Status::ok) raise(status, why);

  // From here numpy arrays are created, which needs the GIL again. With no key points n is 0, and
  // the results have shapes (0, 4), (0, 128) and (0).
  const py::ssize_t n = py::ssize_t(keys.size());
  py::array_t<float> points({n, py::ssize_t(4)});
  py::array_t<std::uint8_t> descriptors({n, py::ssize_t(128)});
  py::array_t<float> responses(n);
  // Unchecked access tests no index; i stays below n, the length all three arrays were created
  // with.
  auto p = points.mutable_unchecked<2>();
  auto r = responses.mutable_unchecked<1>();
  std::uint8_t* d = descriptors.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    const siftkeys::Keypoint& k = keys[std::size_t(i)];
    p(i, 0) = k.x;
    p(i, 1) = k.y;
    p(i, 2) = k.scale;
    p(i, 3) = k.orientation;
    r(i) = k.response;
    // A new array is laid out row by row without gaps, so key point 2 starts at byte 256.
    std::memcpy(d + i * 128, k.descriptor, 128);
  }
  return py::make_tuple(points, descriptors, responses);
}

}  // namespace

PYBIND11_MODULE(siftkeys, m) {
  m.doc() =
      "SIFT key points with the CPU engine and parameters of the cluster's workers.\n\n"
      "    keypoints, descriptors, responses = siftkeys.extract(image)\n";
  // The two thresholds are taken from Options, so the Python defaults follow the C++ ones. The
  // zeros for threads, max_features and max_image_size are written out below and must be changed
  // together with Options.
  const siftkeys::Options defaults;
  m.attr("PEAK_THRESHOLD") = defaults.peak_threshold;
  m.attr("EDGE_THRESHOLD") = defaults.edge_threshold;
  m.attr("__version__") = siftkeys::version();
  m.def("extract", &extract, py::arg("image"), py::kw_only(), py::arg("threads") = 0,
        py::arg("max_features") = 0, py::arg("peak_threshold") = defaults.peak_threshold,
        py::arg("edge_threshold") = defaults.edge_threshold, py::arg("max_image_size") = 0,
        "extract(image, *, threads=0, max_features=0, peak_threshold=PEAK_THRESHOLD,\n"
        "        edge_threshold=EDGE_THRESHOLD, max_image_size=0)\n\n"
        "The key points of `image`: a 2-D uint8 array of grey samples (rows first),\n"
        "or the path of an image file (PNG, JPEG, TIFF, WebP, PBM/PGM/PPM/PAM), which\n"
        "is prepared as the cluster's tools prepare it (EXIF orientation applied,\n"
        "colour to grey as 0.299 R + 0.587 G + 0.114 B).\n\n"
        "Returns (keypoints, descriptors, responses): keypoints an N x 4 float32\n"
        "array of x, y, scale and orientation (pixels of the input image; radians\n"
        "from +x towards +y), descriptors N x 128 uint8, responses N float32 (the\n"
        "|DoG contrast| of each key point).\n\n"
        "threads: compute threads, 0 for every core; max_features: keep the N\n"
        "strongest responses (0: all); peak_threshold and edge_threshold: the\n"
        "detection's contrast and edge tests; max_image_size: shrink an image\n"
        "whose longer side is above it first (0: never).\n\n"
        "Raises TypeError or ValueError for a bad argument or image, OSError for\n"
        "a file that cannot be read, MemoryError when the image does not fit.");
}
