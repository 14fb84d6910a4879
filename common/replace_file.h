// Replacing a file whole. The new content goes to a fresh temporary file
// beside the target, named after it, and is renamed over the target only
// once all of it is written and the file is closed: the target always names
// either its old content or all of the new one, and a failed replacement
// leaves no temporary file behind.
//
// A program's output may instead name something that is no regular file:
// with target_rule::output, "-" is standard output, an existing path that
// is no regular file nor directory (a device, a FIFO, /dev/stdout) is
// written in place as a shell redirection would, and a symbolic link to a
// regular file stays and its target is replaced.
//
// One object per replacement, used by one thread. Temporary names are unique
// per process and object (an atomic counter), so objects on different
// threads need no lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

class file_replacement {
 public:
  // Where a replacement failed.
  enum class step {
    none,    // nothing failed (yet)
    create,  // the temporary file could not be created
    write,   // its content could not be written or the file closed
    place,   // it could not be renamed over the target
  };

  // What `path` stands for.
  enum class target_rule {
    path,    // the name itself: whatever it names is replaced by a new file
    output,  // a program's output, see above
  };

  // Creates the temporary file for new content of `path`: path + `marker` +
  // "<pid>.<n>", created exclusively and close-on-exec with `mode` under the
  // process's umask. A stale file of that name is skipped for the next one.
  // With target_rule::output and a target written in place, that target is
  // opened for writing instead (and truncated where it can be).
  file_replacement(std::string path, mode_t mode, const char* marker = ".tmp",
                   target_rule rule = target_rule::path);
  // Removes the temporary file unless it was put in place.
  ~file_replacement();
  file_replacement(const file_replacement&) = delete;
  file_replacement& operator=(const file_replacement&) = delete;

  // The temporary file's descriptor, for callers that write it themselves;
  // -1 when it could not be created.
  int fd() const { return fd_; }

  // Appends `length` bytes. False when they could not all be written; the
  // replacement has then failed.
  bool write(const void* data, size_t length);

  // Closes the temporary file and puts it in place of the target in one
  // atomic step. An existing target is swapped out rather than renamed over
  // (a rename over an existing file makes the file system write the new data
  // back at once, about a millisecond per megabyte on the calling thread);
  // its old content is then removed here, or, when `old_content` is given,
  // left under the name stored there for the caller to remove when it suits.
  // A directory is never replaced. A target written in place is only
  // closed. False when any step failed.
  bool commit(std::string* old_content = nullptr);

  // After a failure: the step that failed and its error number.
  step failed_step() const { return failed_; }
  int error() const { return error_; }

 private:
  void fail(step at, int err);

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool placed_ = false;
  bool in_place_ = false;  // fd_ is the target itself
  step failed_ = step::none;
  int error_ = 0;
};

// Replaces `path` whole with `data` (mode 0666 under the umask), as a
// program's output (target_rule::output: "-" is standard output, devices and
// FIFOs are written in place, a link's target is replaced). On failure a
// replaced target is as it was, no temporary file is left, and `error` says
// what could not be done to `path` and why.
bool write_whole_file(const std::string& path, const std::string& data, std::string& error);

// The same with the content given in pieces: `fill` passes each piece, in
// order, to the writer it is handed, which returns false when the piece
// could not be written; fill returns false when it stopped at such a piece.
using piece_writer = std::function<bool(const char* data, size_t length)>;
bool write_whole_file(const std::string& path, const std::function<bool(const piece_writer&)>& fill,
                      std::string& error);
