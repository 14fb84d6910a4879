#include "depot/partition_service.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/records.h"
#include "depot/conf.h"
#include "depot/protocol.h"
#include "depot/tiles.h"

namespace {

// Sends `msg` to the requester: where the request came from, at ph_port.
// The claimed sender is not checked and must not steer the depot's traffic.
void send_reply(const file_msg_t& msg, const sockaddr_in& from, int send_fd) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = from.sin_addr;
  to.sin_port = htons(static_cast<uint16_t>(ph_port));
  if (::sendto(send_fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(sizeof msg))
    log("Could not send part reply to " + dotted(from.sin_addr.s_addr) + ": " + error_text(errno),
        olog);
}

// A request that can never succeed gets a reply that says so.
void refuse(file_msg_t msg, uint8_t status, const sockaddr_in& from, int send_fd) {
  msg.status = status;
  msg.tiles = 0;
  send_reply(msg, from, send_fd);
}

}  // namespace

void handle_partition(const void* datagram, ssize_t length, int receive_errno,
                      const sockaddr_in& from, int send_fd) {
  if (length < static_cast<ssize_t>(sizeof(file_msg_t))) {
    log("wrong message for part: " + error_text(receive_errno), olog);
    return;
  }
  file_msg_t msg;
  std::memcpy(&msg, datagram, sizeof msg);

  // Only the name is looked at: the image directory is implied.
  struct stat st {};
  std::string name = name_text(msg.file.name);
  std::string path = std::string(img_dir) + name;
  if (!stored_file_name(msg.file.name)) {
    log("wrong file for part: " + error_text(ENOENT), olog);
    return;
  }
  if (path.size() > kConfWordChars) {
    log("Path too long: " + path + " for part", olog);
    return;
  }
  if (::stat(path.c_str(), &st) != 0) {
    log("wrong file for part: " + error_text(errno), olog);
    return;
  }
  // Only regular files are images: a FIFO would stall the service for ever.
  if (!S_ISREG(st.st_mode)) {
    log("wrong file for part: " + error_text(EINVAL), olog);
    return;
  }
  if (msg.extent <= 0) {
    log("wrong extent for part: " + std::to_string(msg.extent) + " for " + path, olog);
    refuse(msg, kPartitionBadExtent, from, send_fd);
    return;
  }
  // The shortest tile name, "0_" and the name, must fit a request: else
  // the image is not even loaded.
  if (tile_path("", 0, name).size() > kFileNameBytes - 1) {
    log("Tile names too long for part: " + path, olog);
    refuse(msg, kPartitionNamesTooLong, from, send_fd);
    return;
  }

  int count = 0;
  tile_result cut = cut_into_tiles(path, img_dir, name, msg.extent, count);
  switch (cut) {
    case tile_result::ok:
      break;
    case tile_result::not_loaded:
      log("Could not load image for part: " + path, olog);
      return;
    case tile_result::no_memory:
      log("Not enough memory to part: " + path, olog);
      return;
    case tile_result::too_many:
    case tile_result::names_too_long: {
      const bool many = cut == tile_result::too_many;
      log(std::string(many ? "Too many tiles for part: " : "Tile names too long for part: ") +
              path + " extent " + std::to_string(msg.extent) + " (" + std::to_string(count) +
              " tiles)",
          olog);
      refuse(msg, many ? kPartitionTooMany : kPartitionNamesTooLong, from, send_fd);
      return;
    }
  }

  std::string first = tile_path(img_dir, 0, name);
  if (::stat(first.c_str(), &st) != 0) {
    log("Could not examine first tile for part: " + first + ": " + error_text(errno), olog);
    return;
  }

  msg.status = kPartitionDone;
  msg.extent = static_cast<int32_t>(st.st_size);
  msg.tiles = static_cast<uint16_t>(count);
  send_reply(msg, from, send_fd);
}

void* partitionare_service(void*) {
  int request_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (request_fd < 0) {
    log("Could not creat part server socket: " + error_text(errno), olog);
    end_depot(1);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(p_port));
  if (::bind(request_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    log("Can not bind part server socket: " + error_text(errno), olog);
    ::close(request_fd);
    return nullptr;
  }
  int send_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (send_fd < 0) {
    log("Could not creat part send socket: " + error_text(errno), olog);
    end_depot(1);
  }
  log("Depot partition service listening on " + std::to_string(p_port) + " ", olog);
  // With port 0 the system picks a free port, so the real number has to be read back from the
  // socket.
  if (p_port == 0)
    log("Depot partition service bound to port " + std::to_string(bound_port(request_fd)), olog);

  for (;;) {
    file_msg_t buffer{};
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // A successful receive leaves errno alone; clearing it keeps a short datagram from being
    // logged with an error left over from an earlier request.
    errno = 0;
    // A longer datagram is cut to its first 64 bytes by the receive itself.
    ssize_t n = ::recvfrom(request_fd, &buffer, sizeof buffer, 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    handle_partition(&buffer, n, errno, from, send_fd);
  }
  return nullptr;
}
