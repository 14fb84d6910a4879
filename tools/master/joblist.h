// Job list of the master: one image a line.
//
//   NAME [DEPOT [KEY]]
//
// NAME is the image's file name, DEPOT the dotted IPv4 address of the depot
// that holds it (or the word "local": the worker's own image and key
// directories), KEY the key file's name (default: NAME with its extension
// replaced by ".key"). Blank lines and lines starting with '#' are skipped.
// Names are plain file names of at most 38 characters, so that they fit the
// 39-byte name field of a file reference. Pure functions; no I/O except
// read_job_list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/records.h"

namespace master {

// One job as the job list names it.
struct job_entry_t {
  std::string image;  // image file name at the depot (or local directory)
  std::string key;    // key file name
  node_id_t depot;    // owner of both files; kBroadcastId for "local"; 0: a depot of the pool
  uint32_t size = 0;  // image length in bytes when known, else 0
  // A folder batch sends each image under a short depot name; these are the
  // user's own names for it, which the summary shows. Empty for a job list.
  std::string source;    // the image's path below the folder
  std::string key_path;  // where its key file ends up (below --out)
};

// True for a name that fits a file reference and names a file directly
// inside a directory: 1 to 38 characters, no '/', not "." or "..".
bool plain_file_name(const std::string& name);

// The default key name of an image: the name without its last extension,
// followed by ".key"; with `full`, the whole name followed by ".key", so
// that "a.jpg" and "a.png" get key files of their own.
std::string default_key_name(const std::string& image, bool full = false);

// Bounds of a job list as read_job_list takes it: a valid line is short
// (three names and an address), so a longer one, or a file past the size
// limit, is refused as soon as the reading gets there.
constexpr size_t kMaxJobLineBytes = 4096;
constexpr size_t kMaxJobListBytes = size_t{64} << 20;

// Parses the text of a job list. `default_depot` (0: none) is used for lines
// without a depot; with `pool`, such lines get depot 0 instead (the master
// picks one of several depots per attempt). On a bad line returns false and
// sets `error` to a message naming the line number. Two lines that name
// one key file are refused: both images would write it, and one image's
// key points would be lost.
bool parse_job_list(const std::string& text, node_id_t default_depot,
                    std::vector<job_entry_t>& jobs, std::string& error, bool pool = false);

// Reads and parses the file at `path` ("-" is standard input), which may
// be a pipe; at most kMaxJobListBytes are read, and a line longer than
// kMaxJobLineBytes ends the reading with an error.
bool read_job_list(const std::string& path, node_id_t default_depot, std::vector<job_entry_t>& jobs,
                   std::string& error, bool pool = false);

// Reads a list file of the master (a job list, a job port table) into
// `text` under the same bounds; `what` names it in the error.
bool read_list_file(const std::string& path, const std::string& what, std::string& text,
                    std::string& error);

// Parses a dotted IPv4 address into network order; false when it is none.
bool parse_address(const std::string& text, node_id_t& out);
std::string address_text(node_id_t id);

}  // namespace master
