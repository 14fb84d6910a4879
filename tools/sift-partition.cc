// sift-partition: asks a depot to cut one of its images into tiles and
// prints what it made.
//
// The depot answers at the port PH_PORT of its configuration, on the address
// the request came from, so the requester binds PH_PORT on the address it
// sends from and sends the request from that same socket. A request that
// can never succeed (too many tiles, tile names too long to fetch, no
// pixels per tile) gets a refusal; a missing image or a lost datagram both
// show up as silence, so the requester waits a bounded time and may ask
// again (cutting the same image twice rewrites the same tiles).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/error_text.h"
#include "common/records.h"
#include "tools/cmdline/cmdline.h"
#include "tools/master/cli.h"
#include "tools/master/joblist.h"

namespace {

constexpr int kExitNoReply = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSocket = 3;
constexpr int kExitRefused = 4;

// Tile k of IMAGE is named "k_IMAGE"; a request names at most this many
// characters.
constexpr size_t kMaxNameChars = kFileNameBytes - 1;

const char kIntro[] =
    "usage: sift-partition [options] IMAGE PIXELS_PER_TILE\n"
    "Asks the depot to cut IMAGE (a name in its image directory) into tiles of about\n"
    "PIXELS_PER_TILE pixels and prints the number of tiles and their names.\n";

const char kNotes[] =
    "Tile k is stored as k_IMAGE, which must fit the 38 characters a request can\n"
    "name: IMAGE has at most 36 characters, fewer from 10 tiles on. At most 65535\n"
    "tiles.\n"
    "Exit status: 0 the image was cut, 1 no reply, 2 bad arguments, 3 socket error,\n"
    "4 the depot refused the request.\n";

// The local address the system would send from to reach `to`.
bool route_source(const sockaddr_in& to, node_id_t& out) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  bool ok = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  close(s);
  if (ok) out = local.sin_addr.s_addr;
  return ok;
}

// What the command line asks for.
struct options_t {
  std::string depot = "127.0.0.1";
  node_id_t depot_id = htonl(INADDR_LOOPBACK);
  std::string from;  // "" for the address the system picks
  node_id_t from_id = 0;
  std::string image;
  int port = -1;
  int reply_port = -1;
  int retries = 2;
  double timeout = 5;
  long extent = 0;
};

// Reads and checks the command line; a bad one ends the program with the
// usage text (status 2), --help and --version with their text (status 0).
options_t parse_arguments(int argc, char** argv) {
  options_t o;
  std::string extent_text;
  cmdline::command cmd("sift-partition", kIntro, kNotes, 22, kExitUsage);
  cmd.positional("IMAGE", "", o.image);
  cmd.positional("PIXELS_PER_TILE", "", extent_text);
  cmd.value("--depot", "ADDR", "the depot's address (127.0.0.1)",
            cmdline::address(o.depot, o.depot_id));
  cmd.value("--port", "PORT", "the depot's P_PORT (required)",
            cmdline::whole_number(o.port, 1, 65535));
  cmd.value("--reply-port", "PORT", "the depot's PH_PORT, where its reply arrives (required)",
            cmdline::whole_number(o.reply_port, 1, 65535));
  cmd.value("--from", "ADDR",
            "the address to send from and receive on (default: the one the system uses to "
            "reach the depot)",
            cmdline::address(o.from, o.from_id));
  cmd.value("--timeout", "SEC", "how long to wait for the reply to each request (5)",
            cmdline::seconds(o.timeout, false, 3600));
  cmd.value("--retries", "N", "requests repeated after a time-out (2)",
            cmdline::whole_number(o.retries, 0, 100));
  const int status = cmd.parse(argc, argv);
  if (status >= 0) std::exit(status);

  if (o.image.empty() || extent_text.empty()) cmd.fail("give IMAGE and PIXELS_PER_TILE");
  if (o.port < 0 || o.reply_port < 0) cmd.fail("--port and --reply-port are required");
  if (!master::plain_file_name(o.image))
    cmd.fail("\"" + o.image + "\" is not a file name of 1 to 38 characters");
  if (o.image.size() + 2 > kMaxNameChars)
    cmd.fail("the tiles of \"" + o.image + "\" would be named 0_" + o.image +
             " and on, past the 38 characters a request can name");
  const cmdline::reader extent = cmdline::whole_number(o.extent, 1, 0x7FFFFFFF);
  if (!extent.take(extent_text)) cmd.fail(extent.complaint("PIXELS_PER_TILE", extent_text));
  return o;
}

// The depot's address `to` and the address to send from and receive on,
// `self_id`. False (after a message) when no route leads to the depot.
bool resolve_addresses(const options_t& o, sockaddr_in& to, node_id_t& self_id) {
  to = sockaddr_in{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  to.sin_addr.s_addr = o.depot_id;
  self_id = o.from_id;
  if (o.from.empty() && !route_source(to, self_id)) {
    std::fprintf(stderr, "sift-partition: no route to %s: %s\n", o.depot.c_str(),
                 error_text(errno).c_str());
    return false;
  }
  return true;
}

// The socket that sends the request and receives the reply, bound to the
// reply port on `self_id`; -1 (after a message) when it cannot be had.
int open_exchange_socket(const options_t& o, node_id_t self_id) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::fprintf(stderr, "sift-partition: socket: %s\n", error_text(errno).c_str());
    return -1;
  }
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<uint16_t>(o.reply_port));
  self.sin_addr.s_addr = self_id;
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::fprintf(stderr, "sift-partition: cannot bind %s:%d: %s\n",
                 master::address_text(self_id).c_str(), o.reply_port, error_text(errno).c_str());
    close(fd);
    return -1;
  }
  return fd;
}

file_msg_t make_request(const options_t& o, node_id_t self_id, node_id_t depot_id) {
  file_msg_t request;
  std::memset(&request, 0, sizeof request);
  request.sender = self_id;
  request.file.owner = depot_id;
  request.file.directory = kDirImages;
  std::memcpy(request.file.name, o.image.c_str(), o.image.size() + 1);
  request.extent = static_cast<int32_t>(o.extent);
  return request;
}

bool answer_status(uint8_t status) {
  return status == kPartitionDone || status == kPartitionTooMany ||
         status == kPartitionNamesTooLong || status == kPartitionBadExtent;
}

// Waits up to `timeout` seconds for the answer to `request`: right size,
// a status the depot answers with, and the name; other datagrams are
// passed over.
bool await_reply(int fd, const file_msg_t& request, double timeout, file_msg_t& reply) {
  const double deadline = cli::monotonic_seconds() + timeout;
  for (double left = timeout; left > 0; left = deadline - cli::monotonic_seconds()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    ssize_t n = recv(fd, &reply, sizeof reply, 0);
    if (n == static_cast<ssize_t>(sizeof reply) && answer_status(reply.status) &&
        std::memcmp(reply.file.name, request.file.name, sizeof request.file.name) == 0)
      return true;
  }
  return false;
}

// What a refusal means, for the user.
std::string refusal_text(const options_t& o, const file_msg_t& reply) {
  switch (reply.status) {
    case kPartitionTooMany:
      return "the depot refused: " + std::to_string(o.extent) + " pixels per tile cut " + o.image +
             " into more than 65535 tiles; ask for larger tiles";
    case kPartitionNamesTooLong:
      return "the depot refused: the names of " + o.image +
             "'s tiles would pass the 38 characters a request can name (or the depot's path "
             "limit); ask for larger tiles or give the image a shorter name";
    default:
      return "the depot refused: " + std::to_string(o.extent) + " is not a number of pixels";
  }
}

// True when every tile the reply counts has a name that a request can
// fetch (a depot that does not refuse such grids still cuts them).
bool tiles_addressable(const options_t& o, const file_msg_t& reply) {
  return reply.tiles == 0 ||
         (std::to_string(reply.tiles - 1u) + "_" + o.image).size() <= kMaxNameChars;
}

void print_tiles(const options_t& o, const file_msg_t& reply) {
  std::printf("%u %s of %s; first tile %d bytes\n", unsigned{reply.tiles},
              reply.tiles == 1 ? "tile" : "tiles", o.image.c_str(), int{reply.extent});
  for (unsigned k = 0; k < reply.tiles; ++k) std::printf("%u_%s\n", k, o.image.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const options_t o = parse_arguments(argc, argv);
  sockaddr_in to;
  node_id_t self_id;
  if (!resolve_addresses(o, to, self_id)) return kExitSocket;
  const int fd = open_exchange_socket(o, self_id);
  if (fd < 0) return kExitSocket;
  const file_msg_t request = make_request(o, self_id, to.sin_addr.s_addr);

  for (int attempt = 0; attempt <= o.retries; ++attempt) {
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(sizeof request)) {
      std::fprintf(stderr, "sift-partition: sending to %s:%d: %s\n", o.depot.c_str(), o.port,
                   error_text(errno).c_str());
      close(fd);
      return kExitSocket;
    }
    file_msg_t reply;
    if (await_reply(fd, request, o.timeout, reply)) {
      close(fd);
      if (reply.status != kPartitionDone) {
        std::fprintf(stderr, "sift-partition: %s\n", refusal_text(o, reply).c_str());
        return kExitRefused;
      }
      if (!tiles_addressable(o, reply)) {
        std::fprintf(stderr,
                     "sift-partition: the depot cut %s into %u tiles, but the last ones' names "
                     "pass the 38 characters a request can name; ask for larger tiles\n",
                     o.image.c_str(), unsigned{reply.tiles});
        return kExitRefused;
      }
      print_tiles(o, reply);
      return 0;
    }
    if (attempt < o.retries)
      std::fprintf(stderr, "sift-partition: no reply within %g s; asking again\n", o.timeout);
  }
  close(fd);
  std::fprintf(stderr,
               "sift-partition: no reply from %s:%d after %d %s (the image may be missing or "
               "unreadable, or the reply port %d may not be the depot's PH_PORT)\n",
               o.depot.c_str(), o.port, o.retries + 1, o.retries == 0 ? "request" : "requests",
               o.reply_port);
  return kExitNoReply;
}
