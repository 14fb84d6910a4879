// Feature files: the .npy arrays are laid out here (a header of a few
// words), the zip container is libgsf's and the HDF5 file libhdf5's; both
// libraries are those the image decoder already loads.
#include "tools/keys/features.h"

#include <gsf/gsf.h>
#include <hdf5.h>

#include <cstdint>
#include <cstring>

#include "common/error_text.h"
#include "common/replace_file.h"

namespace features {

namespace {

// The arrays of one image, as laid out in both formats.
struct arrays {
  std::vector<float> xy, scales, orientations, scores;
  std::vector<std::uint8_t> descriptors;
  explicit arrays(const std::vector<siftkeys::Keypoint>& keys) {
    for (const siftkeys::Keypoint& k : keys) {
      xy.push_back(k.x);
      xy.push_back(k.y);
      scales.push_back(k.scale);
      orientations.push_back(k.orientation);
      scores.push_back(k.response);
      descriptors.insert(descriptors.end(), k.descriptor, k.descriptor + 128);
    }
  }
};

// A .npy file (format 1.0) of little-endian float32 or uint8 values, shape
// (rows,) or (rows, cols): the magic, the header's length, the header (a
// Python dict literal padded with blanks to a multiple of 64 bytes with the
// preamble, ending in a line end), then the values in C order.
std::string npy(const void* data, std::size_t bytes, const char* descr, std::size_t rows,
                int cols) {
  std::string header = std::string("{'descr': '") + descr +
                       "', 'fortran_order': False, 'shape': (" + std::to_string(rows) +
                       (cols > 0 ? ", " + std::to_string(cols) + "), }" : ",), }");
  const std::size_t preamble = 10;
  while ((preamble + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out("\x93NUMPY\x01\x00", 8);
  out += char(header.size() & 0xff);
  out += char(header.size() >> 8);
  out += header;
  if (bytes) out.append(static_cast<const char*>(data), bytes);
  return out;
}

}  // namespace

bool npz_archive(const std::vector<siftkeys::Keypoint>& keys, std::string& bytes,
                 std::string& error) {
  const arrays a(keys);
  const std::size_t n = keys.size();
  const std::pair<const char*, std::string> members[] = {
      {"keypoints.npy", npy(a.xy.data(), 4 * a.xy.size(), "<f4", n, 2)},
      {"scales.npy", npy(a.scales.data(), 4 * n, "<f4", n, 0)},
      {"orientations.npy", npy(a.orientations.data(), 4 * n, "<f4", n, 0)},
      {"scores.npy", npy(a.scores.data(), 4 * n, "<f4", n, 0)},
      {"descriptors.npy", npy(a.descriptors.data(), a.descriptors.size(), "|u1", n, 128)},
  };
  GsfOutput* memory = gsf_output_memory_new();
  GError* failure = nullptr;
  GsfOutfile* zip = gsf_outfile_zip_new(memory, &failure);
  bool ok = zip != nullptr;
  for (const auto& m : members) {
    if (!ok) break;
    GsfOutput* member = gsf_outfile_new_child_full(zip, m.first, FALSE, "compression-level",
                                                   GSF_ZIP_STORED, nullptr);
    ok = member != nullptr &&
         gsf_output_write(member, m.second.size(),
                          reinterpret_cast<const guint8*>(m.second.data())) &&
         gsf_output_close(member);
    if (member) g_object_unref(member);
  }
  if (zip) {
    ok = gsf_output_close(GSF_OUTPUT(zip)) && ok;
    g_object_unref(zip);
  }
  if (ok) {
    const guint8* data = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
    bytes.assign(reinterpret_cast<const char*>(data), std::size_t(gsf_output_size(memory)));
  } else {
    error = std::string("cannot make the numpy archive: ") +
            (failure ? failure->message : "the zip writer failed");
  }
  if (failure) g_error_free(failure);
  gsf_output_close(memory);
  g_object_unref(memory);
  return ok;
}

std::string group_name(const std::string& path) {
  std::string name;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (part == "..") return "";
    if (!part.empty() && part != ".") name += (name.empty() ? "" : "/") + part;
    at = end + 1;
  }
  return name;
}

struct h5_file::state {
  std::string path;
  std::unique_ptr<file_replacement> temp;
  hid_t file = H5I_INVALID_HID;
  hid_t links = H5I_INVALID_HID;
};

h5_file::h5_file() : s_(new state) {
  // The library's own error stacks on standard error give way to our
  // messages.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

h5_file::~h5_file() {
  if (s_->links >= 0) H5Pclose(s_->links);
  if (s_->file >= 0) H5Fclose(s_->file);
}

bool h5_file::open(const std::string& path, std::string& error) {
  s_->path = path;
  s_->temp = std::make_unique<file_replacement>(path, 0666);
  if (s_->temp->fd() < 0) {
    error = "cannot create " + path + ": " + error_text(s_->temp->error());
    return false;
  }
  // The library opens files by name: the temporary file is reached through
  // its descriptor's name, so that it is created, named and removed in one
  // place.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(s_->temp->fd());
  s_->file = H5Fcreate(by_fd.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  s_->links = H5Pcreate(H5P_LINK_CREATE);
  if (s_->file < 0 || s_->links < 0 || H5Pset_create_intermediate_group(s_->links, 1) < 0) {
    error = "cannot create the HDF5 file " + path;
    return false;
  }
  return true;
}

namespace {

bool put(hid_t group, const char* name, hid_t file_type, hid_t memory_type, const void* data,
         std::size_t rows, int cols) {
  const hsize_t dims[2] = {hsize_t(rows), hsize_t(cols)};
  const hid_t space = H5Screate_simple(cols > 0 ? 2 : 1, dims, nullptr);
  if (space < 0) return false;
  const hid_t set =
      H5Dcreate2(group, name, file_type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  bool ok = set >= 0;
  if (ok && rows > 0) ok = H5Dwrite(set, memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0;
  if (set >= 0) ok = H5Dclose(set) >= 0 && ok;
  H5Sclose(space);
  return ok;
}

}  // namespace

bool h5_file::add(const std::string& name, const std::vector<siftkeys::Keypoint>& keys,
                  std::string& error) {
  const std::string group_path = group_name(name);
  if (group_path.empty()) {
    error = name + ": no group name can be made of this path";
    return false;
  }
  if (H5Lexists(s_->file, group_path.c_str(), H5P_DEFAULT) > 0) {
    error = name + ": the HDF5 file already has a group " + group_path;
    return false;
  }
  const hid_t group = H5Gcreate2(s_->file, group_path.c_str(), s_->links, H5P_DEFAULT, H5P_DEFAULT);
  if (group < 0) {
    error = name + ": cannot make the group " + group_path + " in " + s_->path;
    return false;
  }
  const arrays a(keys);
  const std::size_t n = keys.size();
  const bool ok =
      put(group, "keypoints", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, a.xy.data(), n, 2) &&
      put(group, "scales", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, a.scales.data(), n, 0) &&
      put(group, "orientations", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, a.orientations.data(), n, 0) &&
      put(group, "scores", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, a.scores.data(), n, 0) &&
      put(group, "descriptors", H5T_STD_U8LE, H5T_NATIVE_UINT8, a.descriptors.data(), n, 128);
  H5Gclose(group);
  if (!ok) {
    // A half-written group is taken out again.
    H5Ldelete(s_->file, group_path.c_str(), H5P_DEFAULT);
    error = name + ": cannot write its arrays to " + s_->path;
  }
  return ok;
}

bool h5_file::commit(std::string& error) {
  H5Pclose(s_->links);
  s_->links = H5I_INVALID_HID;
  const bool closed = H5Fclose(s_->file) >= 0;
  s_->file = H5I_INVALID_HID;
  if (!closed) {
    error = "cannot write " + s_->path;
    return false;
  }
  if (!s_->temp->commit()) {
    error = "cannot write " + s_->path + ": " + error_text(s_->temp->error());
    return false;
  }
  return true;
}

}  // namespace features
