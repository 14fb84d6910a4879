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
#include "common/version.h"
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

const char kUsage[] =
    "usage: sift-partition [options] IMAGE PIXELS_PER_TILE\n"
    "Asks the depot to cut IMAGE (a name in its image directory) into tiles of about\n"
    "PIXELS_PER_TILE pixels and prints the number of tiles and their names.\n"
    "  --depot ADDR        the depot's address (127.0.0.1)\n"
    "  --port PORT         the depot's P_PORT (required)\n"
    "  --reply-port PORT   the depot's PH_PORT, where its reply arrives (required)\n"
    "  --from ADDR         the address to send from and receive on (default: the one\n"
    "                      the system uses to reach the depot)\n"
    "  --timeout SEC       how long to wait for the reply to each request (5)\n"
    "  --retries N         requests repeated after a time-out (2)\n"
    "  --version           print the version\n"
    "Tile k is stored as k_IMAGE, which must fit the 38 characters a request can\n"
    "name: IMAGE has at most 36 characters, fewer from 10 tiles on. At most 65535\n"
    "tiles.\n"
    "Exit status: 0 the image was cut, 1 no reply, 2 bad arguments, 3 socket error,\n"
    "4 the depot refused the request.\n";

const cli::usage_t kCli{"sift-partition", kUsage, kExitUsage};

[[noreturn]] void usage_error(const std::string& message) { cli::usage_error(kCli, message); }

long to_long(const std::string& what, const std::string& v, long lo, long hi) {
  return cli::whole_number(kCli, what, v, lo, hi);
}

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
  std::string from;
  std::string image;
  int port = -1;
  int reply_port = -1;
  int retries = 2;
  double timeout = 5;
  long extent = 0;
};

// Reads and checks the command line; a bad one ends the program with the
// usage text (status 2), --help with the text alone (status 0).
options_t parse_arguments(int argc, char** argv) {
  options_t o;
  std::string extent_text;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a == "--version") {
      std::puts("sift-partition " SIFT_VERSION);
      std::exit(0);
    }
    if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      std::string v = argv[++i];
      if (a == "--depot")
        o.depot = v;
      else if (a == "--port")
        o.port = static_cast<int>(to_long(a, v, 1, 65535));
      else if (a == "--reply-port")
        o.reply_port = static_cast<int>(to_long(a, v, 1, 65535));
      else if (a == "--from")
        o.from = v;
      else if (a == "--retries")
        o.retries = static_cast<int>(to_long(a, v, 0, 100));
      else if (a == "--timeout")
        o.timeout = cli::seconds(kCli, a, v, false, 3600);
      else
        usage_error("unknown option " + a);
    } else if (o.image.empty()) {
      o.image = a;
    } else if (extent_text.empty()) {
      extent_text = a;
    } else {
      usage_error("unexpected argument " + a);
    }
  }
  if (o.image.empty() || extent_text.empty()) usage_error("give IMAGE and PIXELS_PER_TILE");
  if (o.port < 0 || o.reply_port < 0) usage_error("--port and --reply-port are required");
  if (!master::plain_file_name(o.image))
    usage_error("\"" + o.image + "\" is not a file name of 1 to 38 characters");
  if (o.image.size() + 2 > kMaxNameChars)
    usage_error("the tiles of \"" + o.image + "\" would be named 0_" + o.image +
                " and on, past the 38 characters a request can name");
  o.extent = to_long("PIXELS_PER_TILE", extent_text, 1, 0x7FFFFFFF);
  return o;
}

// The depot's address `to` and the address to send from and receive on,
// `self_id`. False (after a message) when no route leads to the depot.
bool resolve_addresses(const options_t& o, sockaddr_in& to, node_id_t& self_id) {
  to = sockaddr_in{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  if (!master::parse_address(o.depot, to.sin_addr.s_addr))
    usage_error("--depot wants a dotted IPv4 address, not \"" + o.depot + "\"");
  self_id = 0;
  if (o.from.empty()) {
    if (!route_source(to, self_id)) {
      std::fprintf(stderr, "sift-partition: no route to %s: %s\n", o.depot.c_str(),
                   error_text(errno).c_str());
      return false;
    }
  } else if (!master::parse_address(o.from, self_id)) {
    usage_error("--from wants a dotted IPv4 address, not \"" + o.from + "\"");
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
