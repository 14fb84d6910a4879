// The master's input side: a folder of images as a batch, and the key files
// put where the user wants them, in the layout asked for.
//
// A folder batch (sift-master --images DIR without a job list) takes every
// image file of DIR (and of its sub-folders with --recursive; extensions in
// any case) as a job. While the batch runs, each image is prepared into the
// stage directory that the depot (or the shared storage) serves
// (tools/prepare: the PGM the worker reads), under a short unique depot
// name "<number>-<name>.pgm" that fits the 38-character name field of the
// wire, and sent once it is there. The preparation runs in helper processes
// (stage_task, run_stage_task); an image that cannot be decoded, or whose
// key file is up to date, leaves the batch when that is found. When the key file
// "<number>-<name>.key" arrives in the depot's key directory it is moved to
// OUT/<sub-folders>/<name>.key, so OUT keeps the folder's structure whatever the names' lengths.
// Files that are not taken are listed with the reason. With skip_existing an image whose key file
// in OUT is whole and newer than the image is not sent.
//
// Not thread-safe: the master's one thread uses it (run_stage_task runs in
// the helpers).
#pragma once

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/keys/features.h"
#include "tools/prepare/pool.h"
#include "tools/prepare/prepare.h"

#include "tools/keys/layout.h"
#include "tools/master/joblist.h"
#include "tools/master/scheduler.h"
#include "tools/master/summary.h"

namespace master {

// The files a folder batch delivers: key files (in `layout`), one numpy
// archive per image, or one HDF5 file for the batch.
enum class output_format { key, npz, h5 };

// The HDF5 file of a folder batch, in its output folder.
constexpr const char kH5FileName[] = "features.h5";

struct input_options_t {
  std::string stage;  // --stage DIR: where prepared images go (the depot's image directory)
  std::string out;    // --out DIR: where key files go (default: the key directory)
  bool recursive = false;
  bool skip_existing = false;
  bool full_key_names = false;  // "a.jpg.key" instead of "a.key"
  keyfiles::layout layout = keyfiles::layout::worker;
  output_format format = output_format::key;
  // Images whose longer side is above this many pixels are shrunk to it
  // before they are sent; their key points are put back into the original
  // image's pixels on delivery. 0 never shrinks.
  int max_image_size = 0;
};

// One key point as a worker's key text gives it: y, x, scale and
// orientation as printed, and the 128 descriptor values.
struct text_key_t {
  float y = 0, x = 0, scale = 0, orientation = 0;
  int descriptor[128] = {};
};

// The key points of a whole worker key text (as keyfiles::complete checks
// it); false when a number cannot be read.
bool parse_key_text(const std::string& text, std::vector<text_key_t>& keys);

// The key text of `keys` as a worker's CPU slot prints it.
std::string render_key_text(const std::vector<text_key_t>& keys);

// The library's key points of `keys`: x and y in that order, the descriptor
// values as bytes (at most 255). A key text holds no response: `scores` is
// NaN for every key point.
std::vector<siftkeys::Keypoint> to_keypoints(const std::vector<text_key_t>& keys);

// The depot name of the image numbered `index` (from 0) whose own name is
// `name`: the number, zero-padded to at least six digits, "-", as much of
// the name's stem as fits (characters other than letters, digits, "." "_"
// and "-" become "_") and `extension`; at most 38 characters.
std::string depot_name(size_t index, const std::string& name, const std::string& extension);

// `dir` and `name` with one "/" between them; `name` alone when `dir` is
// empty.
std::string join_path(const std::string& dir, const std::string& name);

// What a folder entry is, as stat shows it (symbolic links followed).
enum class entry_kind { regular, directory, link_to_directory, other };

// Why the folder entry `relative` (its path below the folder) is not an
// image to send, or "" when it is one. Key files (".key") are never images
// and are passed over without a reason ("-").
std::string skip_reason(const std::string& relative, entry_kind kind, bool recursive);

class inputs {
 public:
  // Builds a folder batch from `folder`: fills `entries` (owned by
  // `depot`), one per image file, whose images are prepared later (their
  // sizes are not known yet). Files passed over are listed on `log`. False
  // with `error` when the folder cannot be read or the stage directory
  // cannot be made.
  bool scan_folder(const std::string& folder, const input_options_t& o, const std::string& key_dir,
                   node_id_t depot, std::vector<job_entry_t>& entries, std::FILE* log,
                   std::string& error);

  // Job `j`'s key file `entry.key` has arrived in `key_dir`: puts it in
  // place (its folder-batch path, or rewritten where it is for the classic
  // layout). False with `error` when it cannot.
  bool deliver(size_t j, const job_entry_t& entry, const std::string& key_dir, std::string& error);

  // The task that prepares job j's image of a folder batch into the stage
  // (with skip-existing, it first looks whether its key file is up to date).
  prepare::task_t stage_task(size_t j) const;
  // Jobs whose images are prepared through stage tasks (all of a folder
  // batch's, none of a job list's).
  size_t stage_tasks() const { return staging_.size(); }
  // What the outcome of job j's stage task means for the job: its image is
  // ready, or the job leaves the batch (listed on `log` as skipped, or up
  // to date), or it fails with `reason` (the image could not be staged).
  enum class staged { ready, withdrawn, failed };
  staged prepared(size_t j, const prepare::outcome_t& o, std::FILE* log, std::string& reason);
  // Removes job j's prepared image from the stage.
  void unstage(size_t j);
  // Removes from the stage every prepared image of the batch and whatever
  // an ended helper left of one.
  void clear_stage();

  // Whether deliver has anything to do at all.
  bool delivers() const { return folder_ || layout_ != keyfiles::layout::worker; }
  // At the end of a batch: puts the HDF5 file of the batch in place when
  // at least one image is in it. False with `error` when it cannot (the
  // file that was there stays).
  bool finish(std::string& error);
  void set_layout(keyfiles::layout l) { layout_ = l; }

  // The end of the summary for a folder batch ("" for a job list): each
  // job that failed under its own path ("not done: sub/a.JPG (sent as
  // 000002-a.pgm)"), then one line counting what was skipped.
  std::string summary_text(const scheduler& s) const;
  // Whether a folder batch with skip-existing may have nothing to do: every
  // image's key file is newer than the image (whether it is whole is
  // looked at later, by the stage tasks).
  bool all_keys_newer() const { return keys_newer_ > 0 && keys_newer_ == staging_.size(); }
  // Images that could not be prepared, and key files not delivered.
  size_t failures() const {
    return skipped_.count(skip_kind::undecodable) + undelivered_ + (unfinished_ ? 1 : 0);
  }
  // The files of a folder batch that are not jobs, with the reason: those
  // passed over by the scan, then those found up to date or that could not
  // be decoded, as their turn came.
  const skip_list& skipped() const { return skipped_; }

 private:
  bool folder_ = false;
  keyfiles::layout layout_ = keyfiles::layout::worker;
  struct stage_t {
    std::string source;          // the image file
    std::string relative;        // its path below the folder
    std::string staged;          // its prepared image in the stage
    std::string key_if_current;  // with skip-existing: its key file
    bool shrunk = false;         // sent shrunk by `shrink`
    prepare::shrunk_t shrink;
  };
  output_format format_ = output_format::key;
  int max_image_size_ = 0;
  std::unique_ptr<features::h5_file> h5_;
  std::string h5_path_;
  size_t h5_groups_ = 0;
  bool unfinished_ = false;
  std::vector<stage_t> staging_;        // per job of a folder batch
  std::set<std::string> staged_names_;  // the depot names of the batch's images
  std::string stage_dir_, out_;
  size_t outcomes_ = 0;
  size_t keys_newer_ = 0;  // jobs whose key file is newer than their image
  skip_list skipped_;
  size_t undelivered_ = 0;
};

// A stage task's work, in a helper process: the skip-existing look, the
// preparation, and the prepared image written into the stage.
prepare::outcome_t run_stage_task(const prepare::task_t& t);

}  // namespace master
