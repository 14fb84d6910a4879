// Fuzz target: the netpbm header reader in each of its forms, and both PGM
// loaders on the same bytes, the memory loader on an
// allocation of exactly the input's length and the path loader through a
// temporary file. Each must either store a whole, consistent image or fail
// and leave the record untouched; never crash, read out of bounds, leak, or
// allocate beyond what the input can fill.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "image/pgm.h"
#include "image/pnm_header.h"

namespace {

std::string temp_path;

void remove_temp() { unlink(temp_path.c_str()); }

// The file the path loader reads, made once per process.
const std::string& temp_file() {
  if (temp_path.empty()) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/pgm-fuzz-XXXXXX";
    int fd = mkstemp(&pattern[0]);
    if (fd < 0) __builtin_trap();
    close(fd);
    temp_path = pattern;
    std::atexit(remove_temp);
  }
  return temp_path;
}

void write_temp(const uint8_t* data, size_t size) {
  int fd = open(temp_file().c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) __builtin_trap();
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) __builtin_trap();
    done += size_t(n);
  }
  close(fd);
}

// A loaded record is whole: positive size within the bound, every sample
// readable and within 0..1 (text samples above the maximum value and a
// maximum value of 0 are refused). A failed load changed nothing and gave
// its reason.
void check(int result, Tarn::pgm_status why, const Tarn::pgm_image& image,
           const Tarn::pgm_image& before) {
  if ((result == 0) != (why == Tarn::pgm_status::ok)) __builtin_trap();
  if (result != 0) {
    if (result != 1 || std::memcmp(&image, &before, sizeof image) != 0) __builtin_trap();
    return;
  }
  if (image.data == nullptr || image.data == before.data) __builtin_trap();
  if (image.width <= 0 || image.height <= 0 ||
      int64_t(image.width) * image.height > Tarn::kMaxPixels)
    __builtin_trap();
  const size_t n = size_t(image.width) * size_t(image.height);
  for (size_t i = 0; i < n; ++i) {
    const float v = image.data[i];
    if (!(v >= 0.0f && v <= 1.0f)) __builtin_trap();
  }
  delete[] image.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static float marker;
  const Tarn::pgm_image before{&marker, -7, -7, -7, -7, -7, -7};

  std::unique_ptr<char[]> copy(new char[size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  // A header that is read lies within the bytes, with its sizes as written
  // (never wrapped into other numbers).
  for (Tarn::pnm_syntax syntax : {Tarn::pnm_syntax::comment_lines, Tarn::pnm_syntax::comment_words,
                                  Tarn::pnm_syntax::netpbm}) {
    Tarn::pnm_header h;
    if (Tarn::read_pnm_header(copy.get(), size, syntax, h) != Tarn::pgm_status::ok) continue;
    if (h.raster > size || h.width < INT32_MIN || h.width > INT32_MAX || h.height < INT32_MIN ||
        h.height > INT32_MAX || h.kind < '1' || h.kind > '6')
      __builtin_trap();
  }

  Tarn::pgm_image image = before;
  Tarn::pgm_status why = Tarn::pgm_status::ok;
  int result = Tarn::load_image(image, copy.get(), size, &why);
  check(result, why, image, before);

  write_temp(data, size);
  image = before;
  result = Tarn::load_image(temp_file(), image, &why);
  check(result, why, image, before);
  return 0;
}
