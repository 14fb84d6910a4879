// Folder batches and key file delivery for the master.
#include "tools/master/inputs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "common/error_text.h"
#include "common/records.h"
#include "common/replace_file.h"
#include "extract/keytext.h"
#include "image/pgm.h"
#include "tools/prepare/prepare.h"

namespace master {

// The empty case matters: "/" + name would point at the root folder. Images at the top of the
// scanned folder have an empty dir_name and rely on it.
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char holds for bytes above 127, hence
  // the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string base_name(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Both "a.jpg" and "/a" give "", which join_path drops and make_dirs takes as nothing to create.
std::string dir_name(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The canonical form of an existing path; "" when it cannot be resolved.
std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// An empty file reads as success with an empty text; refusing it is left to the callers' checks,
// keyfiles::complete and the size test for archives.
bool read_whole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

// Creates `dir` and its missing parents.
bool make_dirs(const std::string& dir, std::string& error) {
  // The recursion goes up until a folder exists or the path runs out of slashes, then creates
  // downwards: for "out/a/b" with "out" present, "out/a" is made before "out/a/b".
  if (dir.empty()) return true;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = dir + " is not a folder";
    return false;
  }
  if (!make_dirs(dir_name(dir), error)) return false;
  // EEXIST is accepted because the folder can appear between stat and mkdir, and because "a/b/"
  // with a trailing slash has "a/b" as its parent, which the recursion has just made.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + error_text(errno);
    return false;
  }
  return true;
}

double mtime(const struct stat& st) {
  // A double holds present-day times to about a quarter of a microsecond. Stamps closer than that
  // can compare equal, and equal does not count as newer, so such an image is prepared again.
  return double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
}

// An image under two names: `relative` goes into lists, key paths and group names, `path` is what
// gets opened.
struct found_t {
  std::string relative;
  std::string path;
};

// Walks `dir` (below the folder at `relative`), collecting images and
// listing what is passed over. `own` are directories of this run (stage,
// key and output folders) that a scan never enters.
bool walk(const std::string& dir, const std::string& relative, bool recursive,
          const std::vector<std::string>& own, std::vector<found_t>& images, skip_list& skipped,
          std::string& error) {
  DIR* d = opendir(dir.c_str());
  // An empty `relative` marks the top folder. Failing to open that one ends the scan with an
  // error.
  if (!d && !relative.empty()) {
    // A sub-folder that cannot be read costs its own images only.
    skipped.add(relative, "folder cannot be read: " + error_text(errno), skip_kind::unreadable);
    return true;
  }
  if (!d) {
    error = "cannot read folder " + dir + ": " + error_text(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir gives no particular order. Sorting makes depot numbers, and which image wins a key
  // file clash, the same from run to run on an unchanged folder.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = join_path(dir, n);
    const std::string rel = relative.empty() ? n : relative + "/" + n;
    struct stat lst {
    }, st{};
    // lstat tells whether the entry itself is a link, stat what it leads to; both are needed to
    // tell a linked folder from a real one. If lstat fails, `lst` is still zeroed, so the dangling
    // test below is false.
    if (lstat(path.c_str(), &lst) != 0 || stat(path.c_str(), &st) != 0) {
      const bool dangling = errno == ENOENT && S_ISLNK(lst.st_mode);
      skipped.add(rel,
                  dangling ? "a symbolic link to nothing" : "cannot be read: " + error_text(errno),
                  skip_kind::unreadable);
      continue;
    }
    entry_kind kind = S_ISREG(st.st_mode)    ? entry_kind::regular
                      : !S_ISDIR(st.st_mode) ? entry_kind::other
                      : S_ISLNK(lst.st_mode) ? entry_kind::link_to_directory
                                             : entry_kind::directory;
    // `own` holds canonical paths, so the entry is resolved before comparing. Otherwise a stage
    // folder inside the scanned folder would have its prepared images taken as new input.
    if (kind == entry_kind::directory && std::find(own.begin(), own.end(), real(path)) != own.end())
      continue;
    const std::string why = skip_reason(rel, kind, recursive);
    // Key files are dropped without a word, since an output folder that is also the image folder
    // would otherwise fill the skip list with them.
    if (why == "-") continue;
    if (!why.empty()) {
      skipped.add(rel, why, skip_kind::not_image);
      continue;
    }
    if (kind == entry_kind::directory) {
      if (!walk(path, rel, recursive, own, images, skipped, error)) return false;
    } else {
      images.push_back({rel, path});
    }
  }
  return true;
}

}  // namespace

// Builds the name from the number, which alone keeps it unique, so stems may be cut or altered to
// the same text. For example index 2, "a b.JPG" and ".pgm" give "000002-a_b.pgm".
std::string depot_name(size_t index, const std::string& name, const std::string& extension) {
  std::string number = std::to_string(index);
  if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
  std::string stem = name;
  const std::string::size_type dot = stem.rfind('.');
  // A leading dot is part of the stem, not the start of an extension: ".hidden" stays whole
  // instead of becoming empty.
  if (dot != std::string::npos && dot > 0) stem.resize(dot);
  for (char& c : stem)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  // Number, hyphen and extension are kept whole and the stem takes the cut, so the extension
  // survives even for very long names.
  const size_t room = kFileNameBytes - 1 - number.size() - 1 - extension.size();
  if (stem.size() > room) stem.resize(room);
  return number + "-" + stem + extension;
}

std::string skip_reason(const std::string& relative, entry_kind kind, bool recursive) {
  switch (kind) {
    case entry_kind::directory:
      return recursive ? "" : "a folder (--recursive takes sub-folders)";
    case entry_kind::link_to_directory:
      return "a symbolic link to a folder (not followed)";
    case entry_kind::other:
      return "not a regular file";
    case entry_kind::regular:
      break;
  }
  const std::string name = base_name(relative);
  const std::string::size_type dot = name.rfind('.');
  // The comparison is in lower case, so "A.KEY" is passed over as well. It comes before the image
  // test so that key files never get a reason.
  if (dot != std::string::npos && lower(name.substr(dot)) == ".key") return "-";
  // A name whose sole dot comes first, such as ".profile", is reported as having no extension.
  if (!prepare::image_extension(name))
    return dot == std::string::npos || dot == 0
               ? "not an image (no extension)"
               : "not an image (extension " + name.substr(dot) + ")";
  return "";
}

// Works in a fixed order: make the folders, walk, then give each accepted image a job entry and a
// stage_t. Later calls find an image's data by job number, so `entries` has to come in empty for
// job j and staging_[j] to be the same image.
bool inputs::scan_folder(const std::string& folder, const input_options_t& o,
                         const std::string& key_dir, node_id_t depot,
                         std::vector<job_entry_t>& entries, std::FILE* log, std::string& error) {
  folder_ = true;
  layout_ = o.layout;
  format_ = o.format;
  max_image_size_ = o.max_image_size;
  const std::string out = o.out.empty() ? key_dir : o.out;
  if (o.stage.empty() || key_dir.empty()) {
    error =
        "a folder batch needs --stage DIR (the depot's image directory) and --key-dir DIR "
        "(the depot's key directory)";
    return false;
  }
  // The folders are made before the walk because realpath resolves only existing paths; a folder
  // that did not resolve would be missing from `own` and could be scanned.
  if (!make_dirs(o.stage, error) || !make_dirs(out, error)) return false;
  std::vector<std::string> own;
  for (const std::string& d : {o.stage, key_dir, out}) {
    const std::string r = real(d);
    if (!r.empty()) own.push_back(r);
  }

  std::vector<found_t> images;
  if (!walk(folder, "", o.recursive, own, images, skipped_, error)) return false;

  // Two images of one folder with one stem ("a.jpg", "a.png") would share
  // a key file: the first in name order keeps it.
  std::map<std::string, std::string> key_owner;
  size_t number = 0;
  if (format_ == output_format::h5) h5_path_ = join_path(out, kH5FileName);
  for (const found_t& f : images) {
    std::string key_path = join_path(
        out,
        join_path(dir_name(f.relative), default_key_name(base_name(f.relative), o.full_key_names)));
    if (format_ == output_format::npz) {
      // Relies on default_key_name ending in the four characters ".key": "sub/a.key" becomes
      // "sub/a.npz".
      key_path.replace(key_path.size() - 4, 4, ".npz");
    } else if (format_ == output_format::h5) {
      // Its group in the batch's HDF5 file, named by its path.
      const std::string group = features::group_name(f.relative);
      if (group.empty()) {
        skipped_.add(f.relative, "no HDF5 group name can be made of its path",
                     skip_kind::not_image);
        continue;
      }
      // The group path is not a file to open; it serves as the clash key, so two images with the
      // same group name are caught by the test below like two with the same key file.
      key_path = join_path(h5_path_, group);
    }
    // emplace leaves an existing entry alone, so on a clash owner.first still names the earlier
    // image for the message.
    auto owner = key_owner.emplace(key_path, f.relative);
    if (!owner.second) {
      skipped_.add(f.relative, "its key file " + key_path + " is that of " + owner.first->second,
                   skip_kind::key_clash);
      continue;
    }
    job_entry_t e;
    e.image = depot_name(number, base_name(f.relative), ".pgm");
    e.key = depot_name(number, base_name(f.relative), ".key");
    e.depot = depot;
    e.source = f.relative;
    e.key_path = key_path;
    // Counted after the clash and group checks, so skipped images use no number and the numbers
    // stay equal to the positions in staging_.
    ++number;
    entries.push_back(e);
    // An empty key path here is what tells run_stage_task not to look for a finished key file.
    staging_.push_back({f.path, f.relative, join_path(o.stage, e.image),
                        o.skip_existing ? key_path : "", false, prepare::shrunk_t{}});
    if (o.skip_existing) {
      struct stat img {
      }, key{};
      // A cheap look at times alone, for all_keys_newer; the content is checked later in the
      // helper. The job is queued either way.
      if (stat(f.path.c_str(), &img) == 0 && stat(key_path.c_str(), &key) == 0 &&
          S_ISREG(key.st_mode) && mtime(key) > mtime(img))
        ++keys_newer_;
    }
    staged_names_.insert(e.image);
  }
  stage_dir_ = o.stage;
  out_ = out;
  // With no jobs h5_ stays null and finish has nothing to do, so a batch without images leaves an
  // existing HDF5 file alone.
  if (format_ == output_format::h5 && !entries.empty()) {
    h5_ = std::make_unique<features::h5_file>();
    if (!h5_->open(h5_path_, error)) return false;
  }
  for (const skipped_file_t& s : skipped_.files())
    std::fprintf(log, "sift-master: skipped %s: %s\n", line_text(s.path).c_str(),
                 line_text(s.reason).c_str());
  return true;
}

namespace {
// Outcomes of a stage task.
enum : int { kStaged = 0, kUpToDate = 1, kUndecodable = 2, kNotStaged = 3 };
}  // namespace

// Packs all the helper needs into strings, as it shares no state with this object. run_stage_task
// reads the fields by position and insists on five, so both must change together.
prepare::task_t inputs::stage_task(size_t j) const {
  prepare::task_t t;
  t.id = j;
  const stage_t& s = staging_.at(j);
  // For "n" the layout plays no part, since an archive has none; otherwise the letter picks the
  // layout the existing key file is checked against.
  const char* kind = format_ == output_format::npz          ? "n"
                     : layout_ == keyfiles::layout::classic ? "c"
                                                            : "w";
  t.fields = {s.source, s.staged, s.key_if_current, kind, std::to_string(max_image_size_)};
  return t;
}

namespace {

// Whether the file at `path` (newer than its image) is a whole output of
// the kind the stage task names: a key file in its layout, or a numpy
// archive (a zip whose end record closes the file; archives are renamed
// into place whole).
bool up_to_date(const std::string& path, const std::string& kind) {
  // The zip end record is 22 bytes when it has no comment, so its mark is looked for exactly 22
  // bytes from the end. A cut-off archive, or one with a trailing comment, is not up to date and
  // is made again.
  std::string text;
  if (!read_whole(path, text)) return false;
  if (kind == "n")
    return text.size() >= 22 && text.compare(0, 4, "PK\x03\x04") == 0 &&
           text.compare(text.size() - 22, 4, "PK\x05\x06") == 0;
  return keyfiles::complete(text,
                            kind == "c" ? keyfiles::layout::classic : keyfiles::layout::worker);
}

// Shrinks the prepared image so that its longer side is `limit` pixels, as
// the library does: the samples the worker's loader reads from it, through
// prepare::shrink_samples. `sizes` gets "W H NW NH", the original and the
// shrunk size.
bool shrink_prepared(prepare::image_t& prepared, int limit, std::string& sizes,
                     std::string& error) {
  // Decodes the prepared PGM, shrinks its samples and replaces `prepared` only once that has
  // worked, so a failure leaves the caller's image as it was.
  Tarn::pgm_image image{};
  Tarn::pgm_status why = Tarn::pgm_status::ok;
  if (Tarn::load_image(image, &prepared.pgm[0], prepared.pgm.size(), &why) != 0) {
    error = std::string("the prepared image is refused: ") + Tarn::pgm_status_text(why);
    return false;
  }
  prepare::shrunk_t small;
  const bool ok =
      prepare::shrink_samples(image.data, image.width, image.height, limit, small, error);
  // Freed before the result is looked at, so both outcomes release it. Width and height are plain
  // members and stay usable below.
  delete[] image.data;
  if (!ok) return false;
  sizes = std::to_string(image.width) + " " + std::to_string(image.height) + " " +
          std::to_string(small.width) + " " + std::to_string(small.height);
  prepared.pgm = std::move(small.pgm);
  prepared.width = small.width;
  prepared.height = small.height;
  // Without this run_stage_task could link the full-size source into the stage in place of the
  // shrunk PGM.
  prepared.passed_through = false;
  return true;
}

}  // namespace

// Runs the checks from cheap to costly: times, then the key file's content, then decoding. Every
// way out sets a status, and `text` holds the reason on failure or the sizes of a shrunk image on
// success.
prepare::outcome_t run_stage_task(const prepare::task_t& t) {
  prepare::outcome_t o;
  o.id = t.id;
  if (t.fields.size() != 5) {
    o.status = kNotStaged;
    o.text = "malformed task";
    return o;
  }
  const std::string &source = t.fields[0], &staged = t.fields[1], &key = t.fields[2];
  const int limit = std::atoi(t.fields[4].c_str());
  struct stat img {
  }, k{};
  // Needs a key file strictly newer than the image and whole; one that is newer but cut short
  // falls through, and the image is prepared again.
  if (!key.empty() && stat(source.c_str(), &img) == 0 && stat(key.c_str(), &k) == 0 &&
      S_ISREG(k.st_mode) && mtime(k) > mtime(img) && up_to_date(key, t.fields[3])) {
    o.status = kUpToDate;
    return o;
  }
  prepare::image_t prepared;
  if (!prepare::prepare_file(source, prepared, o.text)) {
    o.status = kUndecodable;
    return o;
  }
  // The sizes of a shrunk image go back in the outcome's text.
  std::string sizes;
  // A limit of 0 turns shrinking off, and an image whose longer side equals the limit is left as
  // it is.
  if (limit > 0 && std::max(prepared.width, prepared.height) > limit &&
      !shrink_prepared(prepared, limit, sizes, o.text)) {
    o.status = kUndecodable;
    o.text = source + ": " + o.text;
    return o;
  }
  // The largest size accepted is 4294967295 bytes, one below 4 GiB.
  if (prepared.pgm.size() > 0xFFFFFFFFu) {
    o.status = kUndecodable;
    o.text = source + ": prepared image larger than 4 GiB";
    return o;
  }
  // A file handed on as it is may be linked rather than copied.
  ::unlink(staged.c_str());
  // Linking is tried only for a file passed through unchanged; when it fails, as it does across
  // file systems, the bytes are written instead.
  if (!(prepared.passed_through && ::link(source.c_str(), staged.c_str()) == 0) &&
      !write_whole_file(staged, prepared.pgm, o.text)) {
    o.status = kNotStaged;
    return o;
  }
  o.status = kStaged;
  o.value = prepared.pgm.size();
  o.text = sizes;
  return o;
}

// Expects one call per job: outcomes_ counts the calls, and the total of up-to-date images is
// printed when it reaches the number of staged jobs. A repeated call would bring that line too
// early.
inputs::staged inputs::prepared(size_t j, const prepare::outcome_t& o, std::FILE* log,
                                std::string& reason) {
  const stage_t& s = staging_.at(j);
  staged verdict = staged::withdrawn;
  if (o.status == kStaged) {
    verdict = staged::ready;
    int w = 0, h = 0, nw = 0, nh = 0;
    // An image that was not shrunk comes with an empty text, which yields no four numbers, so
    // `shrunk` stays false and deliver leaves its coordinates alone.
    if (std::sscanf(o.text.c_str(), "%d %d %d %d", &w, &h, &nw, &nh) == 4 && nw > 0 && nh > 0) {
      stage_t& shrunk = staging_.at(j);
      shrunk.shrunk = true;
      shrunk.shrink.width = nw;
      shrunk.shrink.height = nh;
      // The axes have separate factors because the shrunk sides are whole pixels: "1001 667 500
      // 333" gives fx 2.002 and fy about 2.003.
      shrunk.shrink.fx = double(w) / nw;
      shrunk.shrink.fy = double(h) / nh;
    }
  } else if (o.status == kUpToDate) {
    skipped_.add(s.relative, "its key file " + s.key_if_current + " is up to date",
                 skip_kind::up_to_date);
  } else if (o.status == kUndecodable) {
    std::string why = o.text;
    // prepare names the path; the relative name reads better in a list.
    if (why.compare(0, s.source.size(), s.source) == 0 && why.size() > s.source.size() + 2)
      why = why.substr(s.source.size() + 2);
    std::fprintf(log, "sift-master: skipped %s: %s\n", line_text(s.relative).c_str(),
                 line_text(why).c_str());
    skipped_.add(s.relative, why, skip_kind::undecodable);
  } else {
    // This job stays in the batch as failed and is not added to the skip list, unlike an
    // undecodable image.
    reason = o.status == prepare::kHelperLost ? "not prepared: " + o.text : o.text;
    verdict = staged::failed;
  }
  const size_t up_to_date = skipped_.count(skip_kind::up_to_date);
  if (++outcomes_ == staging_.size() && up_to_date > 0)
    std::fprintf(log, "sift-master: %zu image(s) skipped: their key files in %s are up to date\n",
                 up_to_date, out_.c_str());
  return verdict;
}

void inputs::unstage(size_t j) {
  // The bound makes this do nothing for a job list, where staging_ is empty. If the staged file is
  // a hard link, the user's image keeps its own name and content.
  if (j < staging_.size()) ::unlink(staging_[j].staged.c_str());
}

void inputs::clear_stage() {
  if (stage_dir_.empty() || staged_names_.empty()) return;
  DIR* d = opendir(stage_dir_.c_str());
  if (!d) return;
  // Names are gathered first and removed after closedir, since removing entries while reading a
  // folder leaves it open which ones readdir still returns.
  std::vector<std::string> ours;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    // The prepared image, or what a preparing process that was ended left
    // of one (its temporary file is the name followed by ".tmp").
    const std::string::size_type tmp = n.rfind(".tmp");
    // Other files in the stage are left alone: "000001-a.pgm.tmp7" goes when "000001-a.pgm" is of
    // this batch, but a stranger's "b.tmp" stays.
    if (staged_names_.count(n) ||
        (tmp != std::string::npos && staged_names_.count(n.substr(0, tmp))))
      ours.push_back(n);
  }
  closedir(d);
  for (const std::string& n : ours) ::unlink(join_path(stage_dir_, n).c_str());
}

// Tries a plain move first; otherwise it reads and checks the whole text, converts it, writes the
// target and only then removes the arrived file. On failure that file stays where it is and the
// job counts as undelivered.
bool inputs::deliver(size_t j, const job_entry_t& entry, const std::string& key_dir,
                     std::string& error) {
  if (!delivers()) return true;
  const std::string from = join_path(key_dir, entry.key);
  // Outside a folder batch source and target are one file, rewritten where it is. That is why the
  // text is read completely before anything is written.
  const std::string to = folder_ && !entry.key_path.empty() ? entry.key_path : from;
  const stage_t* staged = folder_ && j < staging_.size() ? &staging_[j] : nullptr;
  const bool shrunk = staged && staged->shrunk;
  std::string text, laid_out;
  std::vector<text_key_t> keys;
  bool ok = false;
  struct stat target {};
  // Only a text that needs no change can be renamed. A target that is not a regular file, such as
  // a symbolic link, takes the writing path, because rename would replace the link itself.
  if (!shrunk && format_ == output_format::key && layout_ == keyfiles::layout::worker &&
      (lstat(to.c_str(), &target) != 0 || S_ISREG(target.st_mode))) {
    // The key file was found whole where it arrived: as it is, it only
    // moves (a rename on one file system, else it is copied below).
    if (to == from) return true;
    if (make_dirs(dir_name(to), error) && ::rename(from.c_str(), to.c_str()) == 0) return true;
    // A failed move is not final, for example across file systems. The message is cleared so that
    // it cannot be taken for the result of the copy that follows.
    error.clear();
  }
  if (!read_whole(from, text)) {
    error = "cannot read " + from + ": " + error_text(errno);
  } else if (!keyfiles::complete(text, keyfiles::layout::worker)) {
    // Numbers are parsed only when they are needed. A plain change of layout works on the words,
    // so the digits stay as the worker printed them.
    error = from + " is not a whole key file";
  } else if ((shrunk || format_ != output_format::key) && !parse_key_text(text, keys)) {
    error = from + " holds a number that cannot be read";
  } else {
    // The key points of a shrunk image go back into the original's pixels.
    if (shrunk) {
      // Position and scale change with the image size; orientation and descriptor are carried over
      // as they are.
      for (text_key_t& k : keys) prepare::to_original(staged->shrink, k.x, k.y, k.scale);
      if (format_ == output_format::key) text = render_key_text(keys);
    }
    if (format_ == output_format::h5) {
      // The points go into the open HDF5 file, which finish puts in place at the end of the batch;
      // h5_groups_ tells it whether there is anything to commit.
      ok = h5_ && h5_->add(entry.source, to_keypoints(keys), error);
      if (ok) ++h5_groups_;
    } else if (format_ == output_format::npz) {
      ok = features::npz_archive(to_keypoints(keys), laid_out, error) &&
           make_dirs(dir_name(to), error) && write_whole_file(to, laid_out, error);
    } else {
      ok = keyfiles::relayout(text, layout_, laid_out) && make_dirs(dir_name(to), error) &&
           write_whole_file(to, laid_out, error);
    }
  }
  if (ok) {
    // When both paths are the same, the arrived file is the one just written, and removing it
    // would delete the result.
    if (to != from) ::unlink(from.c_str());
    return true;
  }
  ++undelivered_;
  return false;
}

bool inputs::finish(std::string& error) {
  if (!h5_) return true;
  // Taking the file out of h5_ closes it on every way out and makes a second finish a harmless
  // success.
  std::unique_ptr<features::h5_file> file = std::move(h5_);
  // A file without an image would only take the place of an existing one.
  if (h5_groups_ == 0) return true;
  if (file->commit(error)) return true;
  // Counts as one failure in failures(), however many images the file held.
  unfinished_ = true;
  return false;
}

// Reads numbers in sequence with one moving pointer. strtol and strtof skip line ends like blanks,
// so line structure is not checked here. Run keyfiles::complete first: it ties the header count,
// which sizes `keys` below, to the lines really present. On false `keys` may be partly filled.
bool parse_key_text(const std::string& text, std::vector<text_key_t>& keys) {
  const char* p = text.c_str();
  char* end = nullptr;
  const long n = std::strtol(p, &end, 10);
  if (end == p || n < 0) return false;
  p = end;
  if (std::strtol(p, &end, 10) != 128 || end == p) return false;
  p = end;
  keys.assign(std::size_t(n), text_key_t{});
  auto real = [&](float& v) {
    v = std::strtof(p, &end);
    if (end == p) return false;
    p = end;
    return true;
  };
  for (text_key_t& k : keys) {
    // y is read before x, as the text has it; swapping them would mirror the key points without
    // any error.
    if (!real(k.y) || !real(k.x) || !real(k.scale) || !real(k.orientation)) return false;
    for (int& d : k.descriptor) {
      // strtol sets errno on overflow but never resets it, so an older value would make a good
      // number look bad.
      errno = 0;
      const long v = std::strtol(p, &end, 10);
      if (end == p || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
      d = int(v);
      p = end;
    }
  }
  return true;
}

std::string render_key_text(const std::vector<text_key_t>& keys) {
  std::vector<Tarn::Keypoint> records(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Tarn::Keypoint& r = records[i];
    // Zeroes the members that are not set below, so render_keys never sees leftover memory.
    std::memset(&r, 0, sizeof r);
    r.x = keys[i].x;
    r.y = keys[i].y;
    r.sigma = keys[i].scale;
    r.angle = keys[i].orientation;
    // int(512 * (v / 512)) is v again: the division by a power of two is exact.
    for (int j = 0; j < 128; ++j) r.descriptor[j] = float(keys[i].descriptor[j]) / 512.0f;
  }
  return render_keys(records.data(), int(records.size()));
}

std::vector<siftkeys::Keypoint> to_keypoints(const std::vector<text_key_t>& keys) {
  std::vector<siftkeys::Keypoint> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    siftkeys::Keypoint& k = out[i];
    k.x = keys[i].x;
    k.y = keys[i].y;
    k.scale = keys[i].scale;
    k.orientation = keys[i].orientation;
    k.response = std::nanf("");
    // Clamped before narrowing, as the cast alone would wrap: 300 becomes 255 here, not 44.
    for (int j = 0; j < 128; ++j)
      k.descriptor[j] = std::uint8_t(std::clamp(keys[i].descriptor[j], 0, 255));
  }
  return out;
}

std::string inputs::summary_text(const scheduler& sched) const {
  if (!folder_) return "";
  std::string s;
  const std::vector<job_state_t>& jobs = sched.jobs();
  // Jobs without a source path are left out, having no name of the user's to show. The source goes
  // through line_text as a file name can hold odd characters; depot names have had theirs replaced
  // by depot_name.
  for (const job_state_t& j : jobs)
    if (j.status != job_status::done && !j.entry.source.empty())
      s += "not done: " + line_text(j.entry.source) + " (sent as " + j.entry.image + ")\n";
  s += skipped_.line();
  if (undelivered_) s += "; " + std::to_string(undelivered_) + " key file(s) not put in place";
  return s + "\n";
}

}  // namespace master
