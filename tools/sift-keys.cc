// sift-keys: extracts the key points of images exactly as the worker's CPU
// slots do and writes the key file the worker would write, or a feature
// file of the same key points.
//
//   sift-keys [options] IMAGE [OUT]
//   sift-keys [options] --out PATH IMAGE|FOLDER...
//
// Each image is prepared as the cluster tools prepare it (tools/prepare: any
// common format in, the PGM a worker is sent out), then parsed by the
// worker's in-memory loader and run through the CPU driver, so the key text
// is the one a worker's CPU slot writes for that image. All images of a run
// go through one engine and one team of compute threads. Without OUT a key
// text goes to standard output. Files are written under a temporary name in
// the target's directory and renamed into place, so a failed run never
// leaves a partial file. Exit status: 0 done, 1 an image or an output could
// not be read, decoded or written (the other images are still done), 2 bad
// arguments.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/replace_file.h"
#include "common/version.h"
#include "extract/cpu_driver.h"
#include "extract/keytext.h"
#include "image/pgm.h"
#include "siftkeys/records.h"
#include "tools/cmdline/cmdline.h"
#include "tools/keys/draw.h"
#include "tools/keys/features.h"
#include "tools/keys/layout.h"
#include "tools/prepare/prepare.h"

namespace {

const char kIntro[] =
    "usage: sift-keys [options] IMAGE [OUT]\n"
    "       sift-keys [options] --out PATH IMAGE|FOLDER...\n"
    "\n"
    "Extracts SIFT key points from images with the worker's CPU engine and\n"
    "parameters and writes the key file in the worker's format, or a feature file.\n"
    "\n";

const char kNotes[] =
    "\n"
    "Exit status: 0 done, 1 an image or an output could not be read, decoded or\n"
    "written (the other images are still done), 2 bad arguments.\n";

enum class file_format { key, classic, h5, npz };

struct Options {
  std::vector<std::string> inputs;  // images, and folders with --out
  std::string out;                  // --out, or the one image's OUT
  bool out_is_option = false;       // OUT came with --out
  std::string draw;
  bool time = false;
  bool recursive = false;
  std::optional<file_format> layout_option, format_option;
  file_format format = file_format::key;  // the one of the two given
  siftkeys::Options engine;
};

// One image of the run: its path, its name (relative to its folder, or the
// path as given) and the file its key points go to ("" for the HDF5 file or
// standard output).
struct Job {
  std::string image, name, output;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool write_stdout(const std::string& data) {
  return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() &&
         std::fflush(stdout) == 0;
}

const char* extension_of(file_format f) { return f == file_format::npz ? ".npz" : ".key"; }

// The command line's table, storing into `opt`. Options whose value is
// missing get the same message as a bad value, but --threads and --draw.
void declare(cmdline::command& cmd, Options& opt) {
  const std::string out_wanted = "--out needs a path";
  const std::string format_wanted = "--format wants key, classic, h5 or npz";
  const std::string layout_wanted = "--layout wants worker or classic";
  const std::string features_wanted = "--max-features needs a whole number of at least 1";
  const std::string size_wanted = "--max-image-size needs a whole number of pixels, at least 1";
  const std::string peak_wanted = "--peak-threshold needs a number of at least 0";
  const std::string edge_wanted = "--edge-threshold needs a number above 0";
  cmd.positionals("IMAGE",
                  "PNG, JPEG, TIFF, WebP, PBM, PGM, PPM or PAM; colour becomes grey (0.299 R + "
                  "0.587 G + 0.114 B), deeper samples 8-bit",
                  opt.inputs);
  cmd.describe("OUT",
               "the file to write for one IMAGE; for a key file standard output when omitted");
  cmd.value("-o,--out", "PATH",
            "for several images or a FOLDER (its images, in sub-folders too with --recursive): "
            "the folder that takes one file per image (a.jpg gives a.key or a.npz, a folder's "
            "structure is kept), or with --format h5 the one HDF5 file of the run",
            cmdline::checked(
                [&opt](const std::string& v) {
                  opt.out = v;
                  opt.out_is_option = true;
                  return !v.empty();
                },
                out_wanted),
            out_wanted);
  cmd.value("--format", "F",
            "key (default: the worker's key file, byte for byte), classic (descriptor values in "
            "lines of 20, last line 8), h5 (one HDF5 file, a group per image named by its path) "
            "or npz (one numpy archive per image); h5 and npz hold keypoints (N x 2 float32, x "
            "then y), scales, orientations, scores (the response) and descriptors (N x 128 uint8)",
            cmdline::says(cmdline::choice(opt.format_option, {{"key", file_format::key},
                                                              {"classic", file_format::classic},
                                                              {"h5", file_format::h5},
                                                              {"npz", file_format::npz}}),
                          format_wanted),
            format_wanted);
  cmd.value("--layout", "L", "worker or classic: the same as --format key or classic",
            cmdline::says(cmdline::choice(opt.layout_option, {{"worker", file_format::key},
                                                              {"classic", file_format::classic}}),
                          layout_wanted),
            layout_wanted);
  cmd.flag("--recursive", "take the images in a FOLDER's sub-folders too", opt.recursive);
  cmd.value(
      "--max-features", "N",
      "keep the N key points with the strongest response (ties: the earlier in the "
      "engine's order), in the engine's order (default: all of them)",
      cmdline::says(cmdline::whole_number(opt.engine.max_features, 1, 0x7fffffff), features_wanted),
      features_wanted);
  cmd.value(
      "--max-image-size", "PX",
      "shrink an image whose longer side is above PX pixels before extraction; key points "
      "are given in the original image's pixels and scale (default: no limit)",
      cmdline::says(cmdline::whole_number(opt.engine.max_image_size, 1, 0x7fffffff), size_wanted),
      size_wanted);
  cmd.value("--peak-threshold", "T",
            "the detection's contrast threshold on samples in [0, 1] (default 0.0066666664, that "
            "is 0.04 / 3 / 2)",
            cmdline::says(cmdline::number(opt.engine.peak_threshold, 0, false), peak_wanted),
            peak_wanted);
  cmd.value("--edge-threshold", "R", "the detection's edge threshold (default 10)",
            cmdline::says(cmdline::number(opt.engine.edge_threshold, 0, true), edge_wanted),
            edge_wanted);
  cmd.value("--draw", "FILE",
            "also write the image with every key point drawn: a circle of radius 3 x sigma and a "
            "line from its centre along the key point's orientation; FILE ending .png or .ppm is "
            "in colour, .pgm grey (one IMAGE only)",
            cmdline::checked(
                [&opt](const std::string& v) {
                  opt.draw = v;
                  return draw::format_of(v) != draw::format::unknown;
                },
                "--draw wants a file name ending .png, .ppm or .pgm"),
            "--draw needs a file name");
  cmd.flag("--time", "print the time of each stage to standard error", opt.time);
  cmd.value("--threads", "N",
            "run the engine on N threads (default: the cores this process may use); the output "
            "is the same for every N",
            cmdline::says(cmdline::whole_number(opt.engine.threads, 1, 1024),
                          [](const std::string& v) {
                            return "--threads needs a number from 1 to 1024, not " + v;
                          }),
            "--threads needs a number");
}

// Reads the command line into `opt`. Returns -1 to go on, else the exit
// status (0 after --help or --version).
int parse_arguments(const cmdline::command& cmd, Options& opt) {
  if (opt.inputs.empty()) return cmd.usage_error("no image given");
  if (opt.layout_option && opt.format_option)
    return cmd.usage_error("give --format or --layout, not both");
  if (opt.layout_option) opt.format = *opt.layout_option;
  if (opt.format_option) opt.format = *opt.format_option;
  if (!opt.out_is_option) {
    if (opt.inputs.size() > 2)
      return cmd.usage_error("too many arguments (several images need --out PATH)");
    if (opt.inputs.size() == 2) {
      opt.out = opt.inputs[1];
      opt.inputs.pop_back();
    }
    // `sift-keys a.jpg b.jpg` would write key text over the second image.
    if (prepare::image_extension(opt.out))
      return cmd.usage_error("OUT " + opt.out + " names an image; several images need --out PATH");
    if (opt.out.empty() && (opt.format == file_format::h5 || opt.format == file_format::npz))
      return cmd.usage_error("--format h5 and npz write a file: give OUT or --out PATH");
  }
  return -1;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The images under `dir` (sub-folder `rel` of a FOLDER argument), sorted by
// name; sub-folders with `recursive`. Hidden names are skipped.
bool list_images(const std::string& dir, const std::string& rel, bool recursive,
                 std::vector<std::string>& names, std::string& error) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    error = "cannot read the folder " + dir + ": " + error_text(errno);
    return false;
  }
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') entries.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  for (const std::string& e : entries) {
    const std::string path = dir + "/" + e, name = rel.empty() ? e : rel + "/" + e;
    if (is_directory(path)) {
      if (recursive && !list_images(path, name, recursive, names, error)) return false;
    } else if (prepare::image_extension(e)) {
      names.push_back(name);
    }
  }
  return true;
}

// `name` with its extension replaced by `ext`.
std::string with_extension(const std::string& name, const char* ext) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  const bool has = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has ? name.substr(0, dot) : name) + ext;
}

// The images of the run and where each one's file goes. Returns -1 to go
// on, else the exit status.
int plan_jobs(const cmdline::command& cmd, const Options& opt, std::vector<Job>& jobs) {
  const bool one_file = opt.format == file_format::h5 || !opt.out_is_option;
  for (const std::string& input : opt.inputs) {
    // Without --out, an argument named as an image is one: a folder so
    // named is refused as no image file, like any other.
    if (is_directory(input) && (opt.out_is_option || !prepare::image_extension(input))) {
      if (!opt.out_is_option) return cmd.usage_error("a FOLDER needs --out PATH");
      std::vector<std::string> names;
      std::string error;
      if (!list_images(input, "", opt.recursive, names, error)) {
        std::fprintf(stderr, "sift-keys: %s\n", error.c_str());
        return 1;
      }
      for (const std::string& n : names) jobs.push_back({input + "/" + n, n, ""});
    } else {
      const std::size_t slash = input.find_last_of('/');
      jobs.push_back({input, input, ""});
      if (!one_file)
        jobs.back().name = slash == std::string::npos ? input : input.substr(slash + 1);
    }
  }
  if (jobs.empty()) {
    std::fprintf(stderr, "sift-keys: no images in %s\n", opt.inputs[0].c_str());
    return 1;
  }
  if (!opt.draw.empty() && jobs.size() > 1) return cmd.usage_error("--draw takes one image only");
  // Two images must not share a file (a.jpg and a.png both give a.key) nor
  // an HDF5 group.
  std::map<std::string, std::string> taken;
  for (Job& j : jobs) {
    if (!one_file)
      j.output = opt.out + "/" + with_extension(j.name, extension_of(opt.format));
    else if (jobs.size() == 1 && opt.format != file_format::h5)
      j.output = opt.out;
    const std::string key = opt.format == file_format::h5 ? features::group_name(j.name) : j.output;
    if (opt.format == file_format::h5 && key.empty())
      return cmd.usage_error("no HDF5 group name can be made of " + j.name);
    const auto seen = taken.emplace(key, j.image);
    if (!seen.second && !key.empty())
      return cmd.usage_error(seen.first->second + " and " + j.image + " would both be written to " +
                             key);
  }
  return -1;
}

// Makes the folders above `path` that are missing.
bool make_parents(const std::string& path, std::string& error) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      error = "cannot make the folder " + dir + ": " + error_text(errno);
      return false;
    }
  }
  return true;
}

struct Timing {
  double load = 0, text = 0, write = 0, total = 0;
  cpu_stage_times stages;
};

void print_times(const Timing& t, int width, int height, int count) {
  std::fprintf(stderr,
               "image %dx%d, %d key records\n"
               "load          %9.2f ms\n"
               "scale space   %9.2f ms\n"
               "detection     %9.2f ms\n"
               "descriptors   %9.2f ms\n"
               "key text      %9.2f ms\n"
               "write         %9.2f ms\n"
               "total         %9.2f ms\n",
               width, height, count, t.load, t.stages.scale_space, t.stages.detection,
               t.stages.descriptors, t.text, t.write, t.total);
}

// The worker's key text of the records, formatted on the engine's team.
std::string key_text(const Options& opt, const siftkeys::detail::Records& records) {
  return render_keys(records.keys.get(), records.count,
                     siftkeys::detail::team_of(opt.engine.threads));
}

// Writes the records' key text to the job's file, or to standard output
// without one, formatted on the engine's team a few hundred records at a
// time and written as it is made, so that the whole text is never held. A
// file is put in place only once all of it is written. `writing` gets the
// time spent in the writes.
bool write_key_text(const Options& opt, const Job& job, const siftkeys::detail::Records& records,
                    double& writing, std::string& error) {
  Fen::Workers* team = siftkeys::detail::team_of(opt.engine.threads);
  const auto timed = [&writing](const piece_writer& write) {
    return [&writing, &write](const char* data, std::size_t length) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool done = write(data, length);
      writing += ms_since(t0);
      return done;
    };
  };
  if (job.output.empty()) {
    const piece_writer to_stdout = [](const char* data, std::size_t length) {
      return std::fwrite(data, 1, length, stdout) == length;
    };
    if (stream_keys(records.keys.get(), records.count, team, timed(to_stdout)) &&
        std::fflush(stdout) == 0)
      return true;
    error = "cannot write standard output: " + error_text(errno);
    return false;
  }
  if (opt.out_is_option && !make_parents(job.output, error)) return false;
  return write_whole_file(
      job.output,
      [&](const piece_writer& write) {
        return stream_keys(records.keys.get(), records.count, team, timed(write));
      },
      error);
}

// Makes and writes the file of the formats but the key text (or adds the
// image's group to `h5`); the times go to `t.text` and `t.write`.
bool write_other_formats(const Options& opt, const Job& job,
                         const siftkeys::detail::Records& records, features::h5_file* h5, Timing& t,
                         std::string& error) {
  auto t0 = std::chrono::steady_clock::now();
  std::string data;
  if (opt.format == file_format::classic) {
    if (!keyfiles::relayout(key_text(opt, records), keyfiles::layout::classic, data)) {
      error = "the key text could not be laid out";
      return false;
    }
  } else if (opt.format == file_format::npz) {
    if (!features::npz_archive(siftkeys::detail::to_keypoints(records), data, error)) {
      error = job.image + ": " + error;
      return false;
    }
  }
  t.text = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  bool done = true;
  if (h5) {
    done = h5->add(job.name, siftkeys::detail::to_keypoints(records), error);
  } else if (job.output.empty()) {
    done = write_stdout(data);
    if (!done) error = "cannot write standard output: " + error_text(errno);
  } else {
    done = (!opt.out_is_option || make_parents(job.output, error)) &&
           write_whole_file(job.output, data, error);
  }
  t.write = ms_since(t0);
  return done;
}

// Extracts one image and writes its file (or adds its group to `h5`).
// After the `last` image's extraction the engine's memory is freed on a
// thread of its own while the key text is made and written, so that little
// is left for the process's end.
bool run_job(const Options& opt, const Job& job, features::h5_file* h5, bool last) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto t0 = start;
  Timing t;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "sift-keys: %s\n", why.c_str());
    return false;
  };

  Tarn::pgm_image image{};
  std::string error;
  if (siftkeys::detail::load_file(job.image, image, error) != siftkeys::Status::ok)
    return fail(error);
  t.load = ms_since(t0);
  const int width = image.width, height = image.height;
  std::vector<float> picture;
  if (!opt.draw.empty()) picture.assign(image.data, image.data + std::size_t(width) * height);

  siftkeys::detail::Records records;
  if (siftkeys::detail::extract_records(image, opt.engine, records, error, &t.stages) !=
      siftkeys::Status::ok)
    return fail(job.image + ": " + error);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer builds end normally and check for leaks: their engine is
  // freed at the end like everything else.
  if (last) release_kept_engine_aside();
#endif

  t0 = clock::now();
  if (opt.format == file_format::key) {
    // Made and written in pieces: the time in the writes counts as writing.
    if (!write_key_text(opt, job, records, t.write, error)) return fail(error);
    t.text = ms_since(t0) - t.write;
  } else if (!write_other_formats(opt, job, records, h5, t, error)) {
    return fail(error);
  }
  t0 = clock::now();
  if (!opt.draw.empty()) {
    std::string drawing;
    if (!draw::render(picture, width, height, records.keys.get(), records.count,
                      draw::format_of(opt.draw), drawing, error) ||
        !write_whole_file(opt.draw, drawing, error))
      return fail(error);
  }
  t.write += ms_since(t0);
  t.total = ms_since(start);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The last image's records are left for the process's end to take back
  // with the rest: unmapping them here, after the file is in place, would
  // also make every thread of the team drop its view of those pages.
  if (last) (void)records.keys.release();
#endif
  if (opt.time) {
    if (opt.out_is_option) std::fprintf(stderr, "%s\n", job.image.c_str());
    print_times(t, width, height, records.count);
  }
  return true;
}

// Ends the run with `status` once every output is written and in place.
// The engine this thread keeps (hundreds of megabytes for a large image),
// the team's threads and the decoder are not taken down one by one: the
// process ends at once and the system takes its memory back. Sanitizer
// builds end normally, so that their leak check still sees every
// allocation.
int finish(int status, std::unique_ptr<features::h5_file> h5) {
  h5.reset();  // an uncommitted file is removed
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return status;
#else
  // Standard output was flushed after each image; a late failure still
  // shows in the status.
  if (std::fflush(nullptr) != 0 && status == 0) status = 1;
  std::_Exit(status);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  cmdline::command cmd("sift-keys", kIntro, kNotes);
  declare(cmd, opt);
  int parsed = cmd.parse(argc, argv);
  if (parsed < 0) parsed = parse_arguments(cmd, opt);
  if (parsed >= 0) return parsed;
  std::vector<Job> jobs;
  const int planned = plan_jobs(cmd, opt, jobs);
  if (planned >= 0) return planned;

  std::unique_ptr<features::h5_file> h5;
  std::string error;
  if (opt.format == file_format::h5) {
    h5 = std::make_unique<features::h5_file>();
    if ((opt.out_is_option && !make_parents(opt.out, error)) || !h5->open(opt.out, error)) {
      std::fprintf(stderr, "sift-keys: %s\n", error.c_str());
      return 1;
    }
  } else if (opt.out_is_option && jobs.size() > 0 && !make_parents(opt.out + "/", error)) {
    std::fprintf(stderr, "sift-keys: %s\n", error.c_str());
    return 1;
  }
  int failed = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (!run_job(opt, jobs[i], h5.get(), i + 1 == jobs.size())) ++failed;
  // An HDF5 file with no image in it would only take the place of an
  // existing one: it is put in place once one image is done.
  if (h5 && std::size_t(failed) < jobs.size() && !h5->commit(error)) {
    std::fprintf(stderr, "sift-keys: %s\n", error.c_str());
    return 1;
  }
  if (failed > 0 && jobs.size() > 1)
    std::fprintf(stderr, "sift-keys: %d of %zu images failed\n", failed, jobs.size());
  return finish(failed > 0 ? 1 : 0, std::move(h5));
}
