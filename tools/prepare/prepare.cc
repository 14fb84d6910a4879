// Input preparation: libvips decodes, this file picks the loader, applies
// the orientation, reduces to 8-bit grey and writes the canonical PGM.
//
// Loaders are chosen from the file's first bytes, never from its name, and
// only among those of the formats named in prepare.h, so a file of some
// other kind (a PDF, say) is refused rather than rendered. The netpbm loader
// of libvips returns samples as stored without scaling them by the header's
// maximum value, so that value is read from the header here.
#include "tools/prepare/prepare.h"

#include <glib.h>
#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/error_text.h"
#include "image/pgm.h"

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

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The header of a P1-P6 file, read as the netpbm formats define it: numbers
// separated by white space, a "#" comment running to the end of its line
// anywhere between them, one white-space byte before the raster.
struct pnm_header {
  char kind = 0;  // '1' to '6'
  long width = 0, height = 0, maxval = 0;
  size_t raster = 0;  // offset of the raster
};

bool read_pnm_header(const std::string& b, pnm_header& h) {
  if (b.size() < 3 || b[0] != 'P' || b[1] < '1' || b[1] > '6') return false;
  h.kind = b[1];
  size_t p = 2;
  const int wanted = (h.kind == '1' || h.kind == '4') ? 2 : 3;
  long v[3] = {0, 0, 1};
  for (int i = 0; i < wanted; ++i) {
    for (;;) {
      while (p < b.size() && is_blank(b[p])) ++p;
      if (p < b.size() && b[p] == '#') {
        while (p < b.size() && b[p] != '\n' && b[p] != '\r') ++p;
        continue;
      }
      break;
    }
    if (p == b.size() || !std::isdigit(static_cast<unsigned char>(b[p]))) return false;
    long n = 0;
    while (p < b.size() && std::isdigit(static_cast<unsigned char>(b[p]))) {
      n = n * 10 + (b[p++] - '0');
      if (n > (1L << 30)) return false;
    }
    v[i] = n;
  }
  if (p == b.size() || !is_blank(b[p])) return false;
  h.width = v[0];
  h.height = v[1];
  h.maxval = v[2];
  h.raster = p + 1;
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
bool loader_reads_as_written(const std::string& bytes, const pnm_header& h,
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
bool text_samples_within(const std::string& bytes, const pnm_header& h, const void* pixels,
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

// The loader for these bytes among the allowed ones, or nullptr.
const char* pick_loader(const std::string& bytes) {
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '7') return "magickload_buffer";
  vips::VSource source = vips::VSource::new_from_memory(bytes.data(), bytes.size());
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

// A binary grey PGM of maximum value 255 with a plain header (no comment)
// and exactly its raster after it, which the worker's in-memory loader
// reads: the file the workers take, as it is. The decoder need not see it
// (nor even start, which costs more than the check for small images).
bool is_canonical_pgm(const std::string& bytes, int& width, int& height) {
  pnm_header h;
  if (!read_pnm_header(bytes, h) || h.kind != '5' || h.maxval != 255) return false;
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

bool prepare_bytes(const std::string& bytes, const std::string& name, image_t& out,
                   std::string& error) {
  if (is_canonical_pgm(bytes, out.width, out.height)) {
    out.pgm = bytes;
    out.passed_through = true;
    return true;
  }
  init_once();
  const char* loader = pick_loader(bytes);
  if (!loader) {
    error = name +
            ": not an image in a format these tools read (PNG, JPEG, TIFF, WebP, PBM, "
            "PGM, PPM, PAM)";
    return false;
  }
  take_warnings();
  try {
    vips::VImage img;
    vips::VOption* options = vips::VImage::option()
                                 ->set("access", VIPS_ACCESS_RANDOM)
                                 ->set("fail_on", VIPS_FAIL_ON_ERROR);
    if (std::strcmp(loader, "magickload_buffer") == 0) {
      img = vips::VImage::new_from_buffer(bytes, "", options);
    } else {
      img = vips::VImage::new_from_source(
          vips::VSource::new_from_memory(bytes.data(), bytes.size()), "", options);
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
    pnm_header pnm;
    const bool netpbm = read_pnm_header(bytes, pnm);
    if (netpbm && pnm.kind >= '4') {
      // A binary raster shorter than its header says.
      const uint64_t row = pnm.kind == '4' ? (uint64_t(pnm.width) + 7) / 8
                                           : uint64_t(pnm.width) * (pnm.kind == '6' ? 3 : 1) *
                                                 (pnm.maxval > 255 ? 2 : 1);
      const uint64_t need = row * uint64_t(pnm.height);
      if (bytes.size() - pnm.raster < need) {
        error = name + ": cannot decode: the raster has " +
                std::to_string(bytes.size() - pnm.raster) + " of its " + std::to_string(need) +
                " bytes";
        return false;
      }
    }
    if (netpbm && pnm.kind != '1' && pnm.kind != '4') {
      if (pnm.maxval < 1 || pnm.maxval > 65535) {
        error = name + ": maximum value " + std::to_string(pnm.maxval) + " (1 to 65535 are read)";
        return false;
      }
      full = uint64_t(pnm.maxval);
    }
    const bool alpha_known = !(bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '7');

    size_t size = 0;
    std::unique_ptr<void, void (*)(void*)> pixels(img.write_to_memory(&size), g_free);
    const std::string warned = take_warnings();
    if (!warned.empty()) {
      error = name + ": cannot decode: " + warned;
      return false;
    }
    const size_t n = size_t(width) * size_t(height);
    if (netpbm && (pnm.kind == '2' || pnm.kind == '3') &&
        !text_samples_within(bytes, pnm, pixels.get(), format, n * size_t(bands))) {
      error = name + ": text sample above the maximum value " + std::to_string(pnm.maxval);
      return false;
    }
    std::string raster(n, '\0');
    unsigned char* grey = reinterpret_cast<unsigned char*>(&raster[0]);
    if (format == VIPS_FORMAT_UCHAR)
      to_grey(static_cast<const uint8_t*>(pixels.get()), bands, alpha_known, n, full, grey);
    else
      to_grey(static_cast<const uint16_t*>(pixels.get()), bands, alpha_known, n, full, grey);

    out.width = width;
    out.height = height;
    // Netpbm grey at 8 bits: the raw samples decide whether the file goes
    // on as it is.
    if (netpbm && bands == 1 && format == VIPS_FORMAT_UCHAR &&
        loader_reads_as_written(bytes, pnm, static_cast<const unsigned char*>(pixels.get()), width,
                                height)) {
      out.pgm = bytes;
      out.passed_through = true;
      return true;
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

void start_decoder() { init_once(); }

bool prepare_file(const std::string& path, image_t& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": " + error_text(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    error = path + ": read error";
    return false;
  }
  return prepare_bytes(s.str(), path, out, error);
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
