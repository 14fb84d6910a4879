// Feature files over the library's key points, in the layout that matching
// pipelines read: per image the arrays keypoints (N x 2 float32, x then y),
// scales (N float32), orientations (N float32, radians), scores (N float32,
// the response) and descriptors (N x 128 uint8).
//
// npz: one numpy archive per image (an uncompressed zip of .npy files, as
// numpy.savez writes it). h5: one HDF5 file for a whole run, a group per
// image named by its path ("a/b.jpg" is group b.jpg in group a).
//
// Both are written whole or not at all: the content goes to a temporary file
// beside the target and is renamed over it once complete. One writer per
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "include/siftkeys/siftkeys.h"

namespace features {

// The npz archive of one image's key points, in memory. False and `error`
// when the archive could not be made.
bool npz_archive(const std::vector<siftkeys::Keypoint>& keys, std::string& bytes,
                 std::string& error);

// The name of an image's group: its path without empty and "." parts; ""
// when nothing is left or a part is "..".
std::string group_name(const std::string& path);

// One HDF5 file of a run, built in a temporary file beside `path`.
class h5_file {
 public:
  h5_file();
  ~h5_file();  // an uncommitted file is removed
  h5_file(const h5_file&) = delete;
  h5_file& operator=(const h5_file&) = delete;

  // Starts the temporary file for `path`. False and `error` on failure.
  bool open(const std::string& path, std::string& error);
  // Adds the group `name` with the arrays of `keys`. False and `error` when
  // it could not be written (a group of that name exists, the disk is
  // full, ...); the file stays usable for other groups.
  bool add(const std::string& name, const std::vector<siftkeys::Keypoint>& keys,
           std::string& error);
  // Closes the file and puts it in place of `path`. False and `error` on
  // failure; the target is then as it was.
  bool commit(std::string& error);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace features
