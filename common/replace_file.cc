#include "common/replace_file.h"

#include "common/error_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/transfer.h"

namespace {

// Fresh temporary names tried before creation gives up.
constexpr int kCreateAttempts = 100;

std::atomic<unsigned long> temp_counter{0};

enum class placed { fresh, swapped, failed };

// Renames the complete file `temp` to `path`; see file_replacement::commit.
// swapped: the old content is now under the name `temp`. failed: errno says
// why.
placed put_in_place(const std::string& temp, const std::string& path) {
  // A target that appears or vanishes between the two renames gives EEXIST or ENOENT, and another
  // round starts over with the no-replace rename.
  for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
      return placed::fresh;
    if (errno == EINVAL || errno == ENOSYS) break;  // no flags on this file system
    if (errno != EEXIST) return placed::failed;
    struct stat st {};
    // The check is needed because RENAME_EXCHANGE would swap a directory too.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EISDIR;  // a file never replaces a directory
      return placed::failed;
    }
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
      return placed::swapped;
    if (errno == EINVAL || errno == ENOSYS) break;
    if (errno != ENOENT) return placed::failed;  // the old file went meanwhile: try again
  }
  // A plain rename leaves nothing under the name temp, so success counts as fresh even when an old
  // file was replaced.
  return std::rename(temp.c_str(), path.c_str()) == 0 ? placed::fresh : placed::failed;
}

}  // namespace

namespace {

// For target_rule::output: -1 when `path` is to be replaced by a new file
// (and `path` is then what to replace: a link's target instead of the link),
// otherwise a descriptor open for writing on the target itself, or -2 with
// errno set when it could not be opened.
int output_target(std::string& path) {
  if (path == "-") {
    std::fflush(stdout);
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? fd : -2;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;  // new, or a dangling link: replaced
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return -1;  // refused when it is put in place
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    return fd >= 0 ? fd : -2;
  }
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* target = ::realpath(path.c_str(), nullptr)) {
      path = target;
      std::free(target);
    }
  }
  return -1;
}

}  // namespace

file_replacement::file_replacement(std::string path, mode_t mode, const char* marker,
                                   target_rule rule)
    : path_(std::move(path)) {
  if (rule == target_rule::output) {
    const int fd = output_target(path_);
    if (fd == -2) {
      fail(step::create, errno);
      return;
    }
    if (fd >= 0) {
      fd_ = fd;
      in_place_ = true;
      return;
    }
  }
  const std::string stem = path_ + marker + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
    temp_ = stem + std::to_string(temp_counter.fetch_add(1));
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) return;
    if (errno != EEXIST) break;
  }
  fail(step::create, errno);
  temp_.clear();
}

file_replacement::~file_replacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void file_replacement::fail(step at, int err) {
  if (failed_ != step::none) return;  // the first failure is the one to report
  failed_ = at;
  error_ = err;
}

bool file_replacement::write(const void* data, size_t length) {
  if (fd_ < 0 || failed_ != step::none) return false;
  if (writen(fd_, data, length) == static_cast<ssize_t>(length)) return true;
  fail(step::write, errno);
  return false;
}

bool file_replacement::commit(std::string* old_content) {
  if (fd_ < 0) return false;
  if (::close(fd_) != 0) fail(step::write, errno);
  fd_ = -1;
  if (failed_ != step::none) return false;
  if (in_place_) {
    placed_ = true;
    return true;
  }
  switch (put_in_place(temp_, path_)) {
    case placed::failed:
      fail(step::place, errno);
      return false;
    case placed::swapped:
      if (old_content != nullptr)
        *old_content = temp_;
      else
        ::unlink(temp_.c_str());
      break;
    case placed::fresh:
      break;
  }
  placed_ = true;
  return true;
}

bool write_whole_file(const std::string& path, const std::string& data, std::string& error) {
  return write_whole_file(
      path, [&data](const piece_writer& write) { return write(data.data(), data.size()); }, error);
}

bool write_whole_file(const std::string& path, const std::function<bool(const piece_writer&)>& fill,
                      std::string& error) {
  file_replacement out(path, 0666, ".tmp", file_replacement::target_rule::output);
  const piece_writer write = [&out](const char* data, size_t length) {
    return out.write(data, length);
  };
  if (out.fd() >= 0 && fill(write) && out.commit()) return true;
  const bool created = out.failed_step() != file_replacement::step::create;
  const std::string name = path == "-" ? "standard output" : path;
  error = (created ? "cannot write " : "cannot create ") + name + ": " + error_text(out.error());
  return false;
}
