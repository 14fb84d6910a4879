// Input preparation, the reading half: files are read no further than their
// format needs, netpbm headers are read and checked here, and a PGM that
// the worker takes as it is goes on without the decoder; everything else is
// decoded by decode.h's functions.
#include "tools/prepare/prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/error_text.h"
#include "image/pgm.h"
#include "image/pnm_header.h"
#include "tools/prepare/decode.h"

namespace prepare {

using detail::netpbm_file;

namespace {

bool is_netpbm(const std::string& b) {
  return b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6';
}

// The bytes a binary netpbm file needs up to the end of its raster, from its
// header; 0 for a header that does not give it (text rasters, bad fields).
uint64_t netpbm_length(const Tarn::pnm_header& h) {
  if (h.kind < '4' || h.width < 1 || h.height < 1 || h.width * h.height > Tarn::kMaxPixels)
    return 0;
  const uint64_t row = h.kind == '4'
                           ? (uint64_t(h.width) + 7) / 8
                           : uint64_t(h.width) * (h.kind == '6' ? 3 : 1) * (h.maxval > 255 ? 2 : 1);
  return h.raster + row * uint64_t(h.height);
}

// Reads the header of a P1 to P6 file and checks its fields; false and
// `error` (after "<name>: ") when the file is refused.
bool read_netpbm(const std::string& bytes, netpbm_file& f, std::string& error) {
  Tarn::pnm_header& h = f.h;
  const Tarn::pgm_status status =
      Tarn::read_pnm_header(bytes.data(), bytes.size(), Tarn::pnm_syntax::netpbm, h);
  if (status == Tarn::pgm_status::too_large || status == Tarn::pgm_status::bad_dimensions) {
    error = "PNM header: width or height beyond " + std::to_string(INT32_MAX);
    return false;
  }
  if (status != Tarn::pgm_status::ok) {
    error = std::string("PNM header: ") + Tarn::pgm_status_text(status);
    return false;
  }
  if (h.width < 1 || h.height < 1) {
    error = "PNM header: width " + std::to_string(h.width) + ", height " +
            std::to_string(h.height) + " (both must be 1 or more)";
    return false;
  }
  if (h.width * h.height > Tarn::kMaxPixels) {
    error = std::to_string(h.width) + " x " + std::to_string(h.height) +
            " pixels is more than the " + std::to_string(Tarn::kMaxPixels) +
            " that the worker takes";
    return false;
  }
  const bool bitmap = h.kind == '1' || h.kind == '4';
  if (!bitmap && (h.maxval < 1 || h.maxval > 65535)) {
    error = "maximum value " + std::to_string(h.maxval) + " (1 to 65535 are read)";
    return false;
  }
  if (h.kind >= '4') {
    // A binary raster shorter than its header says.
    const uint64_t need = netpbm_length(h) - h.raster;
    if (bytes.size() - h.raster < need) {
      error = "cannot decode: the raster has " + std::to_string(bytes.size() - h.raster) +
              " of its " + std::to_string(need) + " bytes";
      return false;
    }
  }
  f.bytes = std::string("P") + h.kind + "\n" + std::to_string(h.width) + " " +
            std::to_string(h.height) + "\n" + (bitmap ? "" : std::to_string(h.maxval) + "\n");
  f.bytes.append(bytes, h.raster, std::string::npos);
  return true;
}

}  // namespace

namespace detail {

std::unique_ptr<float[]> load_copy(const std::string& bytes, Tarn::pgm_image& image,
                                   Tarn::pgm_status* why) {
  std::vector<char> copy(bytes.begin(), bytes.end());
  if (Tarn::load_image(image, copy.data(), copy.size(), why) != 0) return nullptr;
  return std::unique_ptr<float[]>(image.data);
}

}  // namespace detail

bool image_extension(const std::string& name) {
  const std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.find('/', dot) != std::string::npos)
    return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const known[] = {"png",  "jpg", "jpeg", "jpe", "tif", "tiff",
                                      "webp", "pbm", "pgm",  "ppm", "pnm", "pam"};
  for (const char* k : known)
    if (ext == k) return true;
  return false;
}

namespace {

// A binary grey PGM of maximum value 255 with a plain header (no comment)
// and exactly its raster after it, which the worker's in-memory loader
// reads: the file the workers take, as it is. The decoder need not see it
// (nor even start, which costs more than the check for small images).
//
// The loader is asked through its header reader alone: it reads the file
// exactly when its header form reads and passes its judgement, and the
// bytes after that header hold the raster (it takes a binary sample per
// byte, whatever the maximum value). Its samples are the file's own when it
// reads the same size as the netpbm reader, whose raster is exactly the
// rest of the file.
bool is_canonical_pgm(const std::string& bytes, int& width, int& height) {
  Tarn::pnm_header h;
  if (Tarn::read_pnm_header(bytes.data(), bytes.size(), Tarn::pnm_syntax::netpbm, h) !=
          Tarn::pgm_status::ok ||
      h.kind != '5' || h.maxval != 255)
    return false;
  if (bytes.find('#', 0) < h.raster) return false;
  if (h.width < 1 || h.height < 1 || h.width * h.height > Tarn::kMaxPixels) return false;
  if (bytes.size() - h.raster != size_t(h.width) * size_t(h.height)) return false;
  Tarn::pnm_header loader;
  if (Tarn::read_pnm_header(bytes.data(), bytes.size(), Tarn::pnm_syntax::comment_words, loader) !=
          Tarn::pgm_status::ok ||
      Tarn::check_pnm_header(loader) != Tarn::pgm_status::ok)
    return false;
  if (loader.kind != '5' || bytes.size() - loader.raster < uint64_t(loader.width * loader.height))
    return false;
  if (loader.width != h.width || loader.height != h.height) return false;
  width = int(h.width);
  height = int(h.height);
  return true;
}

// prepare_bytes for bytes that are no canonical PGM: decoded.
bool prepare_decoded(const std::string& bytes, const std::string& name, image_t& out,
                     std::string& error) {
  netpbm_file pnm;
  const bool netpbm = is_netpbm(bytes);
  if (netpbm && !read_netpbm(bytes, pnm, error)) {
    error = name + ": " + error;
    return false;
  }
  return detail::decode_bytes(netpbm ? pnm.bytes : bytes, netpbm ? &pnm : nullptr, bytes, name, out,
                              error);
}

}  // namespace

bool prepare_bytes(const std::string& bytes, const std::string& name, image_t& out,
                   std::string& error) {
  if (is_canonical_pgm(bytes, out.width, out.height)) {
    out.pgm = bytes;
    out.passed_through = true;
    return true;
  }
  return prepare_decoded(bytes, name, out, error);
}

namespace {

// What is read of a file before its format is known, and the most a netpbm
// header (comments included) may take.
constexpr size_t kSniffBytes = 64 * 1024;

// The most bytes a text raster may take per sample: five digits and blanks.
constexpr uint64_t kTextBytesPerSample = 16;

// The most a PAM file may hold: four 16-bit samples per pixel at the pixel
// limit, and its header.
constexpr uint64_t kMaxPamBytes = uint64_t(Tarn::kMaxPixels) * 8 + kSniffBytes;

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Whether the first bytes are those of a format that libvips reads here
// other than netpbm: PNG, JPEG, TIFF, WebP.
bool other_known_format(const std::string& b) {
  auto starts = [&](const char* m, size_t n, size_t at = 0) {
    return b.size() >= at + n && std::memcmp(b.data() + at, m, n) == 0;
  };
  return starts("\x89PNG\r\n\x1a\n", 8) || starts("\xff\xd8\xff", 3) || starts("II*\0", 4) ||
         starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4) ||
         (starts("RIFF", 4) && starts("WEBP", 4, 8));
}

// Appends up to `want` bytes of `fd` to `bytes`; false on a read error.
bool read_more(int fd, std::string& bytes, uint64_t want) {
  const size_t start = bytes.size();
  bytes.resize(start + size_t(want));
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, &bytes[start + got], size_t(want - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      bytes.resize(start + got);
      return false;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  bytes.resize(start + got);
  return true;
}

struct descriptor {
  int fd;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool prepare_file(const std::string& path, image_t& out, std::string& error) {
  // Not blocking: opening a FIFO must not wait for a writer. Only a regular
  // file goes further.
  descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) {
    error = path + ": " + error_text(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    error = path + ": " + error_text(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": " + kind_of(st.st_mode) + ", not an image file";
    return false;
  }
  const uint64_t size = uint64_t(st.st_size);
  std::string bytes;
  if (!read_more(file.fd, bytes, std::min<uint64_t>(size, kSniffBytes))) {
    error = path + ": read error: " + error_text(errno);
    return false;
  }
  if (is_netpbm(bytes) || (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '7')) {
    // What the header says the file holds, and no more. A text raster has no
    // fixed length; the pixel limit bounds it through the file's size.
    uint64_t want = size;
    Tarn::pnm_header h;
    if (is_netpbm(bytes)) {
      const Tarn::pgm_status status =
          Tarn::read_pnm_header(bytes.data(), bytes.size(), Tarn::pnm_syntax::netpbm, h);
      if (status == Tarn::pgm_status::truncated && bytes.size() < size) {
        error = path + ": PNM header longer than " + std::to_string(kSniffBytes) + " bytes";
        return false;
      }
      // A header refused for its own fields needs nothing more read.
      if (status != Tarn::pgm_status::ok || h.width < 1 || h.height < 1 ||
          h.width * h.height > Tarn::kMaxPixels)
        return prepare_bytes(bytes, path, out, error);
      if (h.kind >= '4') {
        want = std::min(size, netpbm_length(h));
      } else {
        // Text samples of up to five digits with their blanks, generously.
        const uint64_t samples = uint64_t(h.width * h.height) * (h.kind == '3' ? 3 : 1);
        const uint64_t most = h.raster + samples * kTextBytesPerSample + kSniffBytes;
        if (size > most) {
          error = path + ": " + std::to_string(size) + " bytes is more than a text raster of " +
                  std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels takes";
          return false;
        }
      }
    } else if (size > kMaxPamBytes) {
      error = path + ": " + std::to_string(size) + " bytes is more than a PAM image the worker " +
              "takes can hold";
      return false;
    }
    if (want > bytes.size() && !read_more(file.fd, bytes, want - bytes.size())) {
      error = path + ": read error: " + error_text(errno);
      return false;
    }
    // Bytes after the raster were not read: the file itself is not what the
    // worker is sent.
    const bool whole = bytes.size() == size;
    if (is_canonical_pgm(bytes, out.width, out.height)) {
      out.pgm = std::move(bytes);  // the file's bytes are handed on without a copy
      out.passed_through = whole;
      return true;
    }
    if (!prepare_decoded(bytes, path, out, error)) return false;
    if (!whole) out.passed_through = false;
    return true;
  }
  if (!other_known_format(bytes)) {
    error = path + detail::kNotAnImage;
    return false;
  }
  // libvips reads the header from the open file and decodes the pixels only
  // once the size is known to be within the limit.
  if (::lseek(file.fd, 0, SEEK_SET) != 0) {
    error = path + ": " + error_text(errno);
    return false;
  }
  return detail::decode_file(file.fd, path, out, error);
}

bool shrink_samples(const float* samples, int width, int height, int limit, shrunk_t& out,
                    std::string& error) {
  const int w = width, h = height;
  const int nw = w >= h ? limit : std::max(1, int(std::lround(double(w) * limit / h)));
  const int nh = h >= w ? limit : std::max(1, int(std::lround(double(h) * limit / w)));
  std::vector<std::uint8_t> bytes(std::size_t(w) * std::size_t(h));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = std::uint8_t(std::lround(std::clamp(samples[i], 0.0f, 1.0f) * 255.0f));
  std::vector<std::uint8_t> small;
  const resize_result r = resize_grey(bytes.data(), w, h, nw, nh, small, error);
  if (r == resize_result::unexpected) {
    error = "the shrunk image has an unexpected size or type";
    return false;
  }
  if (r == resize_result::failed) {
    error = "cannot shrink the image: " + error;
    return false;
  }
  out.pgm = "P5\n" + std::to_string(nw) + " " + std::to_string(nh) + "\n255\n";
  out.pgm.append(reinterpret_cast<const char*>(small.data()), small.size());
  out.width = nw;
  out.height = nh;
  out.fx = double(w) / nw;
  out.fy = double(h) / nh;
  return true;
}

void to_original(const shrunk_t& s, float& x, float& y, float& scale) {
  x = float((double(x) + 0.5) * s.fx - 0.5);
  y = float((double(y) + 0.5) * s.fy - 0.5);
  scale = float(double(scale) * std::sqrt(s.fx * s.fy));
}

}  // namespace prepare
