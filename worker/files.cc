/*
 * Moves whole files between memory and either a local directory or a depot. Both depot transfers
 * connect, exchange a fixed-size file_msg_t, then move the contents in pieces under one
 * progress_deadline. Both local paths check the name before they open anything. The two readers
 * set their outputs to null and 0 first and fill them only at the end, so a failed call hands out
 * no buffer.
 */
#include "worker/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/error_text.h"
#include "common/log.h"
#include "common/names.h"
#include "common/replace_file.h"
#include "common/transfer.h"
#include "common/wrap.h"
#include "worker/protocol.h"
#include "worker/state.h"

int depot_connect(node_id_t address, int port) {
  int fd = Socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The timeouts must be set before connect() for the connect itself to be bounded; they stay on
  // the descriptor for the later transfer.
  timeval tv{kDepotTimeoutSeconds, 0};
  // SO_SNDTIMEO also bounds connect() on Linux.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Stored without htonl(), unlike the port above, so the address must already be in network byte
  // order.
  a.sin_addr.s_addr = address;
  int r =
      retry_interrupted([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a); });
  if (r < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool fetch_from_depot(node_id_t self, node_id_t address, int port, const file_ref_t& image,
                      char** buffer, uint32_t* length, const progress_rule& rule) {
  *buffer = nullptr;
  *length = 0;
  std::string name = name_text(image.name);
  int fd = depot_connect(address, port);
  if (fd < 0) {
    log("Connection Err for Reading " + name, olog);
    return false;
  }
  // Created after the connect and then shared by the request, the reply and the data, so the rule
  // covers the exchange as a whole.
  progress_deadline progress(rule);
  file_msg_t request = make_read_request(self, image);
  file_msg_t reply;
  // The order of the tests matters: reply starts out uninitialised, and its status is looked at
  // only once a complete record has arrived.
  bool ok = sendn(fd, &request, sizeof request, progress) == static_cast<ssize_t>(sizeof request) &&
            recvn(fd, &reply, sizeof reply, progress) == static_cast<ssize_t>(sizeof reply) &&
            reply.status == kReadFound;
  if (!ok) {
    log("Receiving " + name + " from " + dotted(address) + " : Error ", olog);
    ::close(fd);
    return false;
  }
  // The length comes from the reply, not from image.size, so it is held against the limit before
  // any memory is requested.
  uint32_t size = reply.file.size;
  if (size > kMaxImageBytes) {
    log("Reading " + name + " from " + dotted(address) + " : Error image of " +
            std::to_string(size) + " bytes is over the limit of " + std::to_string(kMaxImageBytes),
        olog);
    ::close(fd);
    return false;
  }
  // malloc(0) may return null, which would look like running out of memory; asking for one byte
  // gives an empty image a real buffer.
  char* data = static_cast<char*>(std::malloc(size > 0 ? size : 1));
  ok = data != nullptr;
  // Full pieces of kBlockBytes, then the remainder; the first short piece
  // (or a depot too slow for the progress rule) ends the transfer.
  for (uint32_t done = 0; ok && done < size;) {
    // A piece is never larger than what is left, so done cannot pass size and the subtraction
    // cannot wrap.
    size_t piece = std::min<size_t>(kBlockBytes, size - done);
    if (recvn(fd, data + done, piece, progress) != static_cast<ssize_t>(piece)) ok = false;
    done += static_cast<uint32_t>(piece);
  }
  ::close(fd);
  if (!ok) {
    log("Reading " + name + " from " + dotted(address) + " : Error ", olog);
    // Also reached when malloc failed, where free(nullptr) does nothing.
    std::free(data);
    return false;
  }
  *buffer = data;
  *length = size;
  return true;
}

bool send_to_depot(node_id_t self, node_id_t address, int port, const file_ref_t& keys,
                   const char* text, size_t length, const progress_rule& rule) {
  std::string name = name_text(keys.name);
  int fd = depot_connect(address, port);
  if (fd < 0) {
    log("Connection Err for Writing " + name, olog);
    return false;
  }
  progress_deadline progress(rule);
  // The request carries the length in 32 bits. A text of 4294967297 bytes would be announced as 1,
  // so ok is already false then and the request is built but not sent.
  bool ok = length <= UINT32_MAX;
  file_msg_t request = make_write_request(self, keys, static_cast<uint32_t>(length));
  ok = ok && sendn(fd, &request, sizeof request, progress) == static_cast<ssize_t>(sizeof request);
  for (size_t done = 0; ok && done < length;) {
    size_t piece = std::min(kBlockBytes, length - done);
    if (sendn(fd, text + done, piece, progress) != static_cast<ssize_t>(piece)) ok = false;
    done += piece;
  }
  if (ok) {
    // The depot closes once it has stored the whole file, and resets the
    // connection when it could not. Waiting for that close (reading past
    // its optional "exists" reply) is how a failed store shows up here: as
    // a reset instead of an end of stream.
    ::shutdown(fd, SHUT_WR);
    char sink[256];
    ssize_t n;
    // A full buffer means more may follow. A smaller count, 0 included, ends the loop as a
    // success: a 300-byte reply reads as 256, then 44. Only a negative result marks the store as
    // failed.
    while ((n = recvn(fd, sink, sizeof sink, progress)) == static_cast<ssize_t>(sizeof sink)) {
    }
    if (n < 0) ok = false;
  }
  ::close(fd);
  if (!ok) log("Sending " + name + " to " + dotted(address) + " : Error ", olog);
  return ok;
}

bool read_local_file(const std::string& dir, const char* name, uint32_t size, char** buffer,
                     uint32_t* length) {
  *buffer = nullptr;
  *length = 0;
  // The name is appended directly, so dir has to end with a slash. The path is built before the
  // name check because the error line prints it.
  std::string path = dir + name_text(name);
  if (!plain_file_name(name, kFileNameBytes)) {
    log("Error opening File  " + path + "  :  " + error_text(EINVAL), olog);
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    log("Error opening File  " + path + "  :  " + error_text(errno), olog);
    return false;
  }
  struct stat st {};
  // Doubles as the success flag: the first check in the chain to fail puts its reason here, and an
  // empty text afterwards means the whole read succeeded.
  std::string why;
  char* data = nullptr;
  // Tested first, so an oversized request never reaches malloc.
  if (size > kMaxImageBytes) {
    why = "image size " + std::to_string(size) + " is over the limit of " +
          std::to_string(kMaxImageBytes);
  } else if (::fstat(fd, &st) != 0) {
    why = error_text(errno);
  } else if (static_cast<unsigned long long>(st.st_size) < size) {
    why = "file is shorter than the job's size";
  } else if ((data = static_cast<char*>(std::malloc(size > 0 ? size : 1))) == nullptr) {
    why = error_text(ENOMEM);
  } else {
    // Only size bytes are requested, so a longer file is accepted and its tail ignored. errno
    // becomes text here, before close() can change it.
    ssize_t n = readn(fd, data, size);
    if (n != static_cast<ssize_t>(size)) why = n < 0 ? error_text(errno) : "short read";
  }
  ::close(fd);
  if (!why.empty()) {
    log("Error reading File  " + path + "  :  " + why, olog);
    std::free(data);
    return false;
  }
  *buffer = data;
  *length = size;
  return true;
}

bool write_local_file(const std::string& dir, const char* name, const char* text, size_t length) {
  std::string path = dir + name_text(name);
  if (!plain_file_name(name, kFileNameBytes)) {
    log("Error opening File  " + path + "  :  " + error_text(EINVAL), olog);
    return false;
  }
  // The key file is created with mode 0660 under the process's umask.
  file_replacement out(path, 0660);
  if (out.fd() < 0) {
    log("Error opening File  " + path + "  :  " + error_text(out.error()), olog);
    return false;
  }
  // commit() runs only after a complete write, so a failed write does not get as far as replacing
  // the final name.
  const bool ok = out.write(text, length) && out.commit();
  if (!ok) log("Error writing File  " + path + "  :  " + error_text(out.error()), olog);
  return ok;
}
