// Input preparation, the decoding half: libvips decodes, this file picks the
// loader, applies the orientation and reduces to 8-bit grey.
//
// Loaders are chosen from the file's first bytes, never from its name, and
// only among those of the formats named in prepare.h, so a file of some
// other kind (a PDF, say) is refused rather than rendered. The netpbm loader
// of libvips returns samples as stored without scaling them by the header's
// maximum value, so that value is read from the header (prepare.cc).
#include "tools/prepare/decode.h"

#include <glib.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace prepare {

using detail::kNotAnImage;
using detail::load_copy;
using detail::netpbm_file;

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

// One pixel's grey value at 8 bits: colour weighted 0.299 R + 0.587 G +
// 0.114 B with rounding, clipped to `full`, laid on white by its alpha when
// `has_alpha`, then scaled from 0..full to 0..255 with rounding.
template <typename T>
inline unsigned char grey_of(const T* px, bool colour, int alpha, bool has_alpha, uint64_t full) {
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
  return static_cast<unsigned char>((y * 255 + full / 2) / full);
}

// grey_of over `n` pixels; `Full` is `full` as a constant, or 0.
template <typename T, uint64_t Full>
void grey_loop(const T* in, int bands, bool colour, int alpha, bool has_alpha, size_t n,
               uint64_t full, unsigned char* out) {
  const uint64_t scale = Full != 0 ? Full : full;
  for (size_t i = 0; i < n; ++i)
    out[i] = grey_of(in + i * size_t(bands), colour, alpha, has_alpha, scale);
}

// grey_of over `n` pixels of `bands` bands. The common cases get loops of
// their own, where the bands and the scale are constants: the same values,
// without a division by a variable per pixel.
template <typename T>
void to_grey(const T* in, int bands, bool use_alpha, size_t n, uint64_t full, unsigned char* out) {
  const bool colour = bands >= 3;
  const int alpha = colour ? 3 : 1;
  const bool has_alpha = use_alpha && bands > alpha;
  if (sizeof(T) == 1 && full == 255 && !has_alpha) {
    // 8-bit samples at their full scale: the grey value is the weighted sum,
    // which fits 32 bits; the scaling is the identity.
    if (bands == 1) {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(in[i]);
      return;
    }
    if (bands == 3) {
      for (size_t i = 0; i < n; ++i) {
        const T* px = in + 3 * i;
        out[i] = static_cast<unsigned char>(
            (299 * uint32_t(px[0]) + 587 * uint32_t(px[1]) + 114 * uint32_t(px[2]) + 500) / 1000);
      }
      return;
    }
  }
  if (full == 255)
    grey_loop<T, 255>(in, bands, colour, alpha, has_alpha, n, full, out);
  else if (full == 65535)
    grey_loop<T, 65535>(in, bands, colour, alpha, has_alpha, n, full, out);
  else
    grey_loop<T, 0>(in, bands, colour, alpha, has_alpha, n, full, out);
}

// Rows asked of the decoder at a time when an image is read in strips.
constexpr int kStripRows = 64;

// Reads `img` top to bottom in strips of kStripRows rows from this thread,
// each strip made grey into its rows of `grey` (width bytes a row): the
// decoder's whole output is never held at once, and no worker thread of the
// library takes part. Throws vips::VError when the decoder fails.
template <typename T>
void strips_to_grey(vips::VImage& img, uint64_t full, unsigned char* grey) {
  const int width = img.width(), height = img.height(), bands = img.bands();
  std::unique_ptr<VipsRegion, void (*)(void*)> region(vips_region_new(img.get_image()),
                                                      g_object_unref);
  if (!region) throw vips::VError();
  for (int top = 0; top < height; top += kStripRows) {
    VipsRect rows{0, top, width, std::min(kStripRows, height - top)};
    if (vips_region_prepare(region.get(), &rows) != 0) throw vips::VError();
    for (int y = top; y < top + rows.height; ++y)
      to_grey(reinterpret_cast<const T*>(VIPS_REGION_ADDR(region.get(), 0, y)), bands, true,
              size_t(width), full, grey + size_t(y) * size_t(width));
  }
}

// Decodes what `loader` reads from `source` (or, for the P7 loader, from
// `bytes`) into the prepared image. `pnm` is the netpbm file when the input is
// one, `original` the input's own bytes then.
//
// PNG, JPEG, TIFF and WebP files are decoded in order from the top, a strip
// at a time (strips_to_grey), unless their orientation turns or mirrors
// them: a turned image's first rows need the whole file decoded, so those
// are decoded into memory at once, as are netpbm and PAM files, whose
// samples are checked as a whole below.
bool decode(const char* loader, vips::VSource source, const std::string* bytes,
            const netpbm_file* pnm, const std::string* original, const std::string& name,
            image_t& out, std::string& error) {
  take_warnings();
  try {
    vips::VImage img;
    const bool magick = std::strcmp(loader, "magickload_buffer") == 0;
    bool in_strips = !pnm && !magick;
    const auto load = [&](VipsAccess access) {
      vips::VOption* options =
          vips::VImage::option()->set("access", access)->set("fail_on", VIPS_FAIL_ON_ERROR);
      if (magick) return vips::VImage::new_from_buffer(*bytes, "", options);
      return vips::VImage::new_from_source(source, "", options);
    };
    img = load(in_strips ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM);
    if (in_strips && vips_image_get_orientation(img.get_image()) != 1) {
      in_strips = false;
      img = load(VIPS_ACCESS_RANDOM);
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
    // Checked on the header alone: no pixel is decoded before this is done.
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

    // The PGM is made in place: its header, then the raster written into it.
    const std::string header =
        "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const size_t n = size_t(width) * size_t(height);
    std::string pgm(header.size() + n, '\0');
    pgm.replace(0, header.size(), header);
    unsigned char* grey = reinterpret_cast<unsigned char*>(&pgm[header.size()]);
    out.width = width;
    out.height = height;
    out.passed_through = false;
    if (in_strips) {
      if (format == VIPS_FORMAT_UCHAR)
        strips_to_grey<uint8_t>(img, full, grey);
      else
        strips_to_grey<uint16_t>(img, full, grey);
      const std::string warned = take_warnings();
      if (!warned.empty()) {
        error = name + ": cannot decode: " + warned;
        return false;
      }
      out.pgm = std::move(pgm);
      return true;
    }

    size_t size = 0;
    std::unique_ptr<void, void (*)(void*)> pixels(img.write_to_memory(&size), g_free);
    const std::string warned = take_warnings();
    if (!warned.empty()) {
      error = name + ": cannot decode: " + warned;
      return false;
    }
    if (pnm && (pnm->h.kind == '2' || pnm->h.kind == '3') &&
        !text_samples_within(pnm->bytes, pnm->h, pixels.get(), format, n * size_t(bands))) {
      error = name + ": text sample above the maximum value " + std::to_string(pnm->h.maxval);
      return false;
    }
    if (format == VIPS_FORMAT_UCHAR)
      to_grey(static_cast<const uint8_t*>(pixels.get()), bands, !magick, n, full, grey);
    else
      to_grey(static_cast<const uint16_t*>(pixels.get()), bands, !magick, n, full, grey);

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
        return true;
      }
    }
    out.pgm = std::move(pgm);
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

namespace detail {

bool decode_bytes(const std::string& decoded, const netpbm_file* pnm, const std::string& original,
                  const std::string& name, image_t& out, std::string& error) {
  init_once();
  const char* loader = pick_loader(decoded);
  if (!loader) {
    error = name + kNotAnImage;
    return false;
  }
  return decode(loader, vips::VSource::new_from_memory(decoded.data(), decoded.size()), &decoded,
                pnm, &original, name, out, error);
}

bool decode_file(int fd, const std::string& path, image_t& out, std::string& error) {
  init_once();
  try {
    vips::VSource source = vips::VSource::new_from_descriptor(fd);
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

}  // namespace detail

void start_decoder() { init_once(); }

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

resize_result resize_grey(const std::uint8_t* in, int width, int height, int new_width,
                          int new_height, std::vector<std::uint8_t>& out, std::string& error) {
  init_once();
  try {
    vips::VImage image =
        vips::VImage::new_from_memory(const_cast<std::uint8_t*>(in), size_t(width) * size_t(height),
                                      width, height, 1, VIPS_FORMAT_UCHAR);
    vips::VImage small =
        image.resize(double(new_width) / width,
                     vips::VImage::option()->set("vscale", double(new_height) / height));
    if (small.width() != new_width || small.height() != new_height || small.bands() != 1 ||
        small.format() != VIPS_FORMAT_UCHAR)
      return resize_result::unexpected;
    size_t size = 0;
    void* raster = small.write_to_memory(&size);
    out.assign(static_cast<std::uint8_t*>(raster), static_cast<std::uint8_t*>(raster) + size);
    g_free(raster);
    return resize_result::ok;
  } catch (const vips::VError& e) {
    error = e.what();
    vips_error_clear();
    return resize_result::failed;
  }
}

}  // namespace prepare
