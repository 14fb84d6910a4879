// Input preparation: libvips decodes, this file picks the loader, applies
// the orientation, reduces to 8-bit grey and writes the canonical PGM.
//
// Loaders are chosen from the file's first bytes, never from its name, and
// only among those of the formats named in prepare.h, so a file of some
// other kind (a PDF, say) is refused rather than rendered. The netpbm loader
// of libvips returns samples as stored without scaling them by the header's
// maximum value, so that value is read from the header here.
#include "tools/prepare/prepare.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error_text.h"
#include "image/pgm.h"
#include "image/pnm_header.h"

namespace prepare {

namespace {

// Warnings libvips logged during the current decode. Some decoders only
// warn about a damaged or truncated file and fill the rest with zeros, so
// any warning refuses the image.
std::mutex warnings_lock;
std::string warnings;  // guarded by warnings_lock

void on_warning(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  // One line, with the library's name unless it is libvips' own.
  std::string text = message ? message : "warning";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  if (domain && std::strcmp(domain, "VIPS") != 0) text = std::string(domain) + ": " + text;
  std::lock_guard<std::mutex> hold(warnings_lock);
  if (!warnings.empty()) warnings += "; ";
  warnings += text;
}

// Every other library's warnings (GLib's, a decoder's) go the same way:
// GLib's own writer would put them on standard error after a blank line.
GLogWriterOutput on_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if (!(level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)))
    return g_log_writer_default(level, fields, n, nullptr);
  const char *domain = nullptr, *message = nullptr;
  for (gsize k = 0; k < n; ++k) {
    if (std::strcmp(fields[k].key, "GLIB_DOMAIN") == 0 && fields[k].length < 0)
      domain = static_cast<const char*>(fields[k].value);
    else if (std::strcmp(fields[k].key, "MESSAGE") == 0 && fields[k].length < 0)
      message = static_cast<const char*>(fields[k].value);
  }
  on_warning(domain ? domain : "GLib", level, message, nullptr);
  return G_LOG_WRITER_HANDLED;
}

std::string take_warnings() {
  std::lock_guard<std::mutex> hold(warnings_lock);
  std::string w;
  w.swap(warnings);
  return w;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("sift-tools") != 0) vips_error_exit("cannot start libvips");
    // Each image is decoded once; caching operations would only hold memory.
    vips_cache_set_max(0);
    // Warnings become the reason of a refusal instead of lines on
    // standard error.
    g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), on_warning,
                      nullptr);
    g_log_set_writer_func(on_log, nullptr, nullptr);
  });
}

// libvips' message without its trailing line ends, on one line.
std::string vips_reason(const vips::VError& e) {
  std::string s = e.what();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::replace(s.begin(), s.end(), '\n', ';');
  return s.empty() ? "libvips gave no reason" : s;
}

// A P1 to P6 file as the decoder is given it: the header as the netpbm
// reader read it, rewritten without comments ahead of the file's own raster.
// The decoder then never meets a header form it reads differently.
struct netpbm_file {
  Tarn::pnm_header h;
  std::string bytes;  // "P<k>\n<w> <h>\n[<maxval>\n]" and the raster
};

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

// The worker's in-memory loader on a copy of `bytes` (it takes a writable
// buffer): the samples, or nullptr when it refused the file (`why` says why).
std::unique_ptr<float[]> load_copy(const std::string& bytes, Tarn::pgm_image& image,
                                   Tarn::pgm_status* why = nullptr) {
  std::vector<char> copy(bytes.begin(), bytes.end());
  if (Tarn::load_image(image, copy.data(), copy.size(), why) != 0) return nullptr;
  return std::unique_ptr<float[]>(image.data);
}

// The file's own bytes may go on when the in-memory loader gives exactly
// the samples of the decoded file: same size, and each sample as that
// loader scales it (binary: byte / 255; text: value / maximum value).
bool loader_reads_as_written(const std::string& bytes, const Tarn::pnm_header& h,
                             const unsigned char* samples, int width, int height) {
  if ((h.kind != '2' && h.kind != '5') || h.maxval < 1 || h.maxval > 255) return false;
  Tarn::pgm_image image{};
  const std::unique_ptr<float[]> data = load_copy(bytes, image);
  if (!data) return false;
  if (image.width != width || image.height != height) return false;
  const size_t n = size_t(width) * size_t(height);
  const float maxval = float(h.maxval);
  for (size_t i = 0; i < n; ++i) {
    const float want =
        h.kind == '5' ? static_cast<float>(samples[i] / 255.0) : float(samples[i]) / maxval;
    if (data[i] != want) return false;
  }
  return true;
}

// Whether every sample of a text raster lies within its maximum value. The
// decoder clips a sample above 255 (in 8-bit output) to 255, so for a grey
// raster the worker's loader, which refuses such samples, has the last word.
bool text_samples_within(const std::string& bytes, const Tarn::pnm_header& h, const void* pixels,
                         VipsBandFormat format, size_t count) {
  const uint64_t full = uint64_t(h.maxval);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t v = format == VIPS_FORMAT_UCHAR ? static_cast<const uint8_t*>(pixels)[i]
                                                   : static_cast<const uint16_t*>(pixels)[i];
    if (v > full) return false;
  }
  if (h.kind != '2') return true;
  Tarn::pgm_image image{};
  Tarn::pgm_status why = Tarn::pgm_status::ok;
  load_copy(bytes, image, &why);
  return why != Tarn::pgm_status::bad_sample;
}

// The loader for what `source` holds among the allowed ones, or nullptr.
const char* pick_loader_source(vips::VSource& source) {
  const char* found = vips_foreign_find_load_source(source.get_source());
  if (!found) {
    vips_error_clear();
    return nullptr;
  }
  // The type names of the source loaders (the function returns those).
  static const char* const allowed[] = {"VipsForeignLoadJpegSource", "VipsForeignLoadPngSource",
                                        "VipsForeignLoadTiffSource", "VipsForeignLoadWebpSource",
                                        "VipsForeignLoadPpmSource"};
  for (const char* a : allowed)
    if (std::strcmp(found, a) == 0) return a;
  return nullptr;
}

// The same for bytes in memory; P7 goes to the one loader that reads it.
const char* pick_loader(const std::string& bytes) {
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '7') return "magickload_buffer";
  vips::VSource source = vips::VSource::new_from_memory(bytes.data(), bytes.size());
  return pick_loader_source(source);
}

template <typename T>
void to_grey(const T* in, int bands, bool use_alpha, size_t n, uint64_t full, unsigned char* out) {
  const bool colour = bands >= 3;
  const int alpha = colour ? 3 : 1;
  const bool has_alpha = use_alpha && bands > alpha;
  for (size_t i = 0; i < n; ++i) {
    const T* px = in + i * size_t(bands);
    uint64_t y;
    if (colour) {
      y = (299 * uint64_t(px[0]) + 587 * uint64_t(px[1]) + 114 * uint64_t(px[2]) + 500) / 1000;
    } else {
      y = px[0];
    }
    y = std::min(y, full);
    if (has_alpha) {
      const uint64_t a = std::min<uint64_t>(px[alpha], full);
      y = (y * a + full * (full - a) + full / 2) / full;
    }
    out[i] = static_cast<unsigned char>((y * 255 + full / 2) / full);
  }
}

}  // namespace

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
bool is_canonical_pgm(const std::string& bytes, int& width, int& height) {
  Tarn::pnm_header h;
  if (Tarn::read_pnm_header(bytes.data(), bytes.size(), Tarn::pnm_syntax::netpbm, h) !=
          Tarn::pgm_status::ok ||
      h.kind != '5' || h.maxval != 255)
    return false;
  if (bytes.find('#', 0) < h.raster) return false;
  if (h.width < 1 || h.height < 1 || h.width * h.height > Tarn::kMaxPixels) return false;
  if (bytes.size() - h.raster != size_t(h.width) * size_t(h.height)) return false;
  Tarn::pgm_image image{};
  const std::unique_ptr<float[]> data = load_copy(bytes, image);
  if (!data) return false;
  if (image.width != h.width || image.height != h.height) return false;
  width = int(h.width);
  height = int(h.height);
  return true;
}

const char kNotAnImage[] =
    ": not an image in a format these tools read (PNG, JPEG, TIFF, WebP, PBM, PGM, PPM, PAM)";

// Decodes what `loader` reads from `source` (or, for the P7 loader, from
// `bytes`) into the prepared image. `pnm` is the netpbm file when the input is
// one, `original` the input's own bytes then.
bool decode(const char* loader, vips::VSource source, const std::string* bytes,
            const netpbm_file* pnm, const std::string* original, const std::string& name,
            image_t& out, std::string& error) {
  take_warnings();
  try {
    vips::VImage img;
    vips::VOption* options = vips::VImage::option()
                                 ->set("access", VIPS_ACCESS_RANDOM)
                                 ->set("fail_on", VIPS_FAIL_ON_ERROR);
    const bool magick = std::strcmp(loader, "magickload_buffer") == 0;
    if (magick) {
      img = vips::VImage::new_from_buffer(*bytes, "", options);
    } else {
      img = vips::VImage::new_from_source(source, "", options);
    }
    if (pnm && (img.width() != pnm->h.width || img.height() != pnm->h.height)) {
      error = name + ": cannot decode: the decoder read " + std::to_string(img.width()) + " x " +
              std::to_string(img.height()) + " pixels where the header says " +
              std::to_string(pnm->h.width) + " x " + std::to_string(pnm->h.height);
      return false;
    }
    img = img.autorot();
    const VipsInterpretation in = img.interpretation();
    if (in == VIPS_INTERPRETATION_CMYK || in == VIPS_INTERPRETATION_LAB ||
        in == VIPS_INTERPRETATION_LABS || in == VIPS_INTERPRETATION_XYZ ||
        in == VIPS_INTERPRETATION_scRGB || in == VIPS_INTERPRETATION_LCH ||
        in == VIPS_INTERPRETATION_YXY || in == VIPS_INTERPRETATION_HSV) {
      img = img.colourspace(img.format() == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16
                                                               : VIPS_INTERPRETATION_sRGB);
    }
    const int width = img.width(), height = img.height(), bands = img.bands();
    // Checked on the header alone: no pixel is decoded before write_to_memory.
    if (int64_t(width) * height > Tarn::kMaxPixels) {
      error = name + ": " + std::to_string(width) + " x " + std::to_string(height) +
              " pixels is more than the " + std::to_string(Tarn::kMaxPixels) +
              " that the worker takes";
      return false;
    }
    if (bands < 1 || bands > 4) {
      error = name + ": " + std::to_string(bands) + " bands per pixel; 1 to 4 are read";
      return false;
    }
    const VipsBandFormat format = img.format();
    if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT) {
      error = name + ": samples of type " + vips_enum_nick(VIPS_TYPE_BAND_FORMAT, format) +
              "; 8- and 16-bit unsigned samples are read";
      return false;
    }
    uint64_t full = format == VIPS_FORMAT_UCHAR ? 255 : 65535;
    if (pnm && pnm->h.kind != '1' && pnm->h.kind != '4') full = uint64_t(pnm->h.maxval);

    size_t size = 0;
    std::unique_ptr<void, void (*)(void*)> pixels(img.write_to_memory(&size), g_free);
    const std::string warned = take_warnings();
    if (!warned.empty()) {
      error = name + ": cannot decode: " + warned;
      return false;
    }
    const size_t n = size_t(width) * size_t(height);
    if (pnm && (pnm->h.kind == '2' || pnm->h.kind == '3') &&
        !text_samples_within(pnm->bytes, pnm->h, pixels.get(), format, n * size_t(bands))) {
      error = name + ": text sample above the maximum value " + std::to_string(pnm->h.maxval);
      return false;
    }
    std::string raster(n, '\0');
    unsigned char* grey = reinterpret_cast<unsigned char*>(&raster[0]);
    if (format == VIPS_FORMAT_UCHAR)
      to_grey(static_cast<const uint8_t*>(pixels.get()), bands, !magick, n, full, grey);
    else
      to_grey(static_cast<const uint16_t*>(pixels.get()), bands, !magick, n, full, grey);

    out.width = width;
    out.height = height;
    // Netpbm grey at 8 bits: the raw samples decide whether the file goes
    // on as it is, or its header without comments where only they kept the
    // worker's loader from reading it as written. Either way the worker
    // reads the very samples of the file.
    if (pnm && bands == 1 && format == VIPS_FORMAT_UCHAR) {
      const auto* samples = static_cast<const unsigned char*>(pixels.get());
      if (loader_reads_as_written(*original, pnm->h, samples, width, height)) {
        out.pgm = *original;
        out.passed_through = true;
        return true;
      }
      if (loader_reads_as_written(pnm->bytes, pnm->h, samples, width, height)) {
        out.pgm = pnm->bytes;
        out.passed_through = false;
        return true;
      }
    }
    out.passed_through = false;
    out.pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    out.pgm += raster;
    return true;
  } catch (const vips::VError& e) {
    error = name + ": cannot decode: " + vips_reason(e);
    vips_error_clear();
    return false;
  } catch (const std::bad_alloc&) {
    error = name + ": out of memory while decoding";
    return false;
  }
}

}  // namespace

bool prepare_bytes(const std::string& bytes, const std::string& name, image_t& out,
                   std::string& error) {
  if (is_canonical_pgm(bytes, out.width, out.height)) {
    out.pgm = bytes;
    out.passed_through = true;
    return true;
  }
  netpbm_file pnm;
  const bool netpbm = is_netpbm(bytes);
  if (netpbm && !read_netpbm(bytes, pnm, error)) {
    error = name + ": " + error;
    return false;
  }
  const std::string& decoded = netpbm ? pnm.bytes : bytes;
  init_once();
  const char* loader = pick_loader(decoded);
  if (!loader) {
    error = name + kNotAnImage;
    return false;
  }
  return decode(loader, vips::VSource::new_from_memory(decoded.data(), decoded.size()), &decoded,
                netpbm ? &pnm : nullptr, &bytes, name, out, error);
}

void start_decoder() { init_once(); }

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
    if (!prepare_bytes(bytes, path, out, error)) return false;
    // Bytes after the raster were not read: the file itself is not what the
    // worker is sent.
    if (bytes.size() < size) out.passed_through = false;
    return true;
  }
  if (!other_known_format(bytes)) {
    error = path + kNotAnImage;
    return false;
  }
  // libvips reads the header from the open file and decodes the pixels only
  // once the size is known to be within the limit.
  if (::lseek(file.fd, 0, SEEK_SET) != 0) {
    error = path + ": " + error_text(errno);
    return false;
  }
  init_once();
  try {
    vips::VSource source = vips::VSource::new_from_descriptor(file.fd);
    const char* loader = pick_loader_source(source);
    if (!loader) {
      error = path + kNotAnImage;
      return false;
    }
    return decode(loader, source, nullptr, nullptr, nullptr, path, out, error);
  } catch (const vips::VError& e) {
    error = path + ": cannot decode: " + vips_reason(e);
    vips_error_clear();
    return false;
  }
}

bool shrink_samples(const float* samples, int width, int height, int limit, shrunk_t& out,
                    std::string& error) {
  init_once();
  const int w = width, h = height;
  const int nw = w >= h ? limit : std::max(1, int(std::lround(double(w) * limit / h)));
  const int nh = h >= w ? limit : std::max(1, int(std::lround(double(h) * limit / w)));
  std::vector<std::uint8_t> bytes(std::size_t(w) * std::size_t(h));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = std::uint8_t(std::lround(std::clamp(samples[i], 0.0f, 1.0f) * 255.0f));
  try {
    vips::VImage in =
        vips::VImage::new_from_memory(bytes.data(), bytes.size(), w, h, 1, VIPS_FORMAT_UCHAR);
    vips::VImage small =
        in.resize(double(nw) / w, vips::VImage::option()->set("vscale", double(nh) / h));
    if (small.width() != nw || small.height() != nh || small.bands() != 1 ||
        small.format() != VIPS_FORMAT_UCHAR) {
      error = "the shrunk image has an unexpected size or type";
      return false;
    }
    std::size_t size = 0;
    void* raster = small.write_to_memory(&size);
    out.pgm = "P5\n" + std::to_string(nw) + " " + std::to_string(nh) + "\n255\n";
    out.pgm.append(static_cast<const char*>(raster), size);
    g_free(raster);
  } catch (const vips::VError& e) {
    error = "cannot shrink the image: " + vips_reason(e);
    vips_error_clear();
    return false;
  }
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

bool encode_png(const unsigned char* rgb, int width, int height, std::string& png,
                std::string& error) {
  init_once();
  try {
    vips::VImage img =
        vips::VImage::new_from_memory(const_cast<unsigned char*>(rgb), size_t(width) * height * 3,
                                      width, height, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".png", &buf, &len);
    png.assign(static_cast<const char*>(buf), len);
    g_free(buf);
    return true;
  } catch (const vips::VError& e) {
    error = "cannot encode PNG: " + vips_reason(e);
    vips_error_clear();
    return false;
  }
}

}  // namespace prepare
