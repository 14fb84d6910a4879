// The decoder (decode.h, the decoding functions of prepare.h) and the
// feature file writers (tools/keys/features.h) for a program that loads them
// from the codec module on first use. A program whose images all go to the
// worker as they are (binary PGM files) then starts without libvips, libhdf5
// and libgsf and the libraries they pull in.
//
// The module is looked for beside the running program (the build tree) and
// at SIFT_CODECS_RELATIVE from the program's folder (an installed prefix:
// the library folder's sift/ beside bin/). It is loaded once and never
// unloaded. When it cannot be loaded each of these functions fails with the
// reason; start_decoder() loads nothing, since the first decode does.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "common/version.h"
#include "tools/keys/features.h"
#include "tools/prepare/codecs.h"

#ifndef SIFT_CODECS_RELATIVE
#define SIFT_CODECS_RELATIVE "../lib/sift"
#endif

namespace {

constexpr char kModule[] = "sift-codecs.so";

struct loaded {
  const codecs::table* table = nullptr;
  std::string error;  // why the module could not be loaded
};

// The folder of the running program, "" when it cannot be read.
std::string program_folder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  const std::string exe(path, std::size_t(n));
  const std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash);
}

loaded load_module() {
  loaded m;
  const std::string folder = program_folder();
  if (folder.empty()) {
    m.error = "cannot find the program's folder to load " + std::string(kModule);
    return m;
  }
  std::string reasons;
  for (const std::string& path :
       {folder + "/" + kModule, folder + "/" SIFT_CODECS_RELATIVE "/" + kModule}) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      reasons += std::string("; ") + (why ? why : path.c_str());
      continue;
    }
    using entry_t = const codecs::table* (*)();
    const auto entry = reinterpret_cast<entry_t>(::dlsym(handle, SIFT_CODECS_ENTRY));
    const codecs::table* t = entry ? entry() : nullptr;
    if (!t || std::strcmp(t->version, SIFT_VERSION) != 0) {
      reasons += "; " + path + " is not the module of this build";
      continue;
    }
    m.table = t;
    return m;
  }
  m.error = "cannot load the image decoders and feature file writers (" + std::string(kModule) +
            (reasons.empty()
                 ? " is neither beside the program nor in " + folder + "/" SIFT_CODECS_RELATIVE
                 : reasons.substr(1)) +
            ")";
  return m;
}

// The module's table, loaded on the first call; nullptr and `error` set
// when it cannot be loaded.
const codecs::table* module(std::string& error) {
  static std::once_flag once;
  static loaded m;
  std::call_once(once, [] { m = load_module(); });
  if (!m.table) error = m.error;
  return m.table;
}

}  // namespace

namespace prepare {

namespace detail {

bool decode_bytes(const std::string& decoded, const netpbm_file* pnm, const std::string& original,
                  const std::string& name, image_t& out, std::string& error) {
  const codecs::table* t = module(error);
  if (!t) {
    error = name + ": " + error;
    return false;
  }
  return t->decode_bytes(decoded, pnm, original, name, out, error);
}

bool decode_file(int fd, const std::string& path, image_t& out, std::string& error) {
  const codecs::table* t = module(error);
  if (!t) {
    error = path + ": " + error;
    return false;
  }
  return t->decode_file(fd, path, out, error);
}

}  // namespace detail

void start_decoder() {}

bool encode_png(const unsigned char* rgb, int width, int height, std::string& png,
                std::string& error) {
  const codecs::table* t = module(error);
  return t && t->encode_png(rgb, width, height, png, error);
}

resize_result resize_grey(const std::uint8_t* in, int width, int height, int new_width,
                          int new_height, std::vector<std::uint8_t>& out, std::string& error) {
  const codecs::table* t = module(error);
  if (!t) return resize_result::failed;
  return t->resize_grey(in, width, height, new_width, new_height, out, error);
}

}  // namespace prepare

namespace features {

bool npz_archive(const std::vector<siftkeys::Keypoint>& keys, std::string& bytes,
                 std::string& error) {
  const codecs::table* t = module(error);
  return t && t->npz_archive(keys, bytes, error);
}

// Without the module the path stands as it is: the HDF5 file then fails
// to open, with the reason.
std::string group_name(const std::string& path) {
  std::string error;
  const codecs::table* t = module(error);
  return t ? t->group_name(path) : path;
}

// The module's writer, made on open().
struct h5_file::state {
  const codecs::table* t = nullptr;
  void* file = nullptr;
};

h5_file::h5_file() : s_(new state) {}

h5_file::~h5_file() {
  if (s_->file) s_->t->h5_delete(s_->file);
}

bool h5_file::open(const std::string& path, std::string& error) {
  if (!s_->file) {
    s_->t = module(error);
    if (!s_->t) return false;
    s_->file = s_->t->h5_new();
  }
  return s_->t->h5_open(s_->file, path, error);
}

bool h5_file::add(const std::string& name, const std::vector<siftkeys::Keypoint>& keys,
                  std::string& error) {
  if (!s_->file) {
    error = "the HDF5 file is not open";
    return false;
  }
  return s_->t->h5_add(s_->file, name, keys, error);
}

bool h5_file::commit(std::string& error) {
  if (!s_->file) {
    error = "the HDF5 file is not open";
    return false;
  }
  return s_->t->h5_commit(s_->file, error);
}

}  // namespace features
