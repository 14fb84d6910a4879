// sift-master: hands a list of images to the workers that advertise to it
// and waits for their reports.
//
// One thread and one UDP socket, bound to the address and port under which
// the workers list this master: advertisements and reports arrive on it, and
// job datagrams leave from it (a worker takes jobs only from the source
// addresses of its master list). The scheduler decides what to send; this
// file does the I/O, the clock, the key-file checks and the display.
//
// A folder batch prepares its images while it runs, in helper processes
// (this program again, in its helper mode), and sends each job as soon as
// its image is in the stage. The stage holds at most a window of images
// that are prepared (or being prepared) and not yet finished with; an
// image leaves the stage when its job is done or has finally failed, and
// whatever is left goes when the batch ends, however it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/records.h"
#include "common/replace_file.h"
#include "tools/cmdline/cmdline.h"
#include "tools/master/cli.h"
#include "tools/master/inputs.h"
#include "tools/master/joblist.h"
#include "tools/master/keycheck.h"
#include "tools/master/scheduler.h"
#include "tools/master/summary.h"
#include "tools/prepare/pool.h"

namespace {

constexpr int kExitFailedJobs = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSocket = 3;
constexpr int kPollMs = 20;
// Looks at an awaited key file: first soon after the completion report (the
// worker sends the file just after it), then at growing intervals. A look
// in a key directory of this machine is a stat and a read, so it comes
// sooner and more often than an exchange with a depot: a job that waits to
// be confirmed holds its image's place in the stage window.
constexpr double kKeyFirstLook = 0.03;
constexpr double kKeyLookStep = 0.05;
constexpr double kLocalKeyFirstLook = 0.005;
constexpr double kLocalKeyLookStep = 0.01;
constexpr double kKeyLookMax = 0.5;
// Depot exchanges at once, and how long one may stall.
constexpr int kKeyCheckThreads = 4;
constexpr double kKeyCheckTimeout = 5;
constexpr int kMaxErrorsPerPass = 64;
// Job datagrams sent per pass: each brings two reports back, so a pass
// that sent thousands at once would have the reports overrun the socket's
// receive buffer before the next pass reads them (128 reports fit even the
// smallest buffer a system gives by default).
constexpr size_t kMaxSendsPerPass = 64;
// Receive buffer asked for: room for the reports of a few hundred busy
// workers between two passes.
constexpr int kReceiveBufferBytes = 16 << 20;
// A worker's job port is bound a moment after its first advertisement.
constexpr double kJoinGraceSeconds = 1.0;
// The stage window when none is given: twice the workers' slots, at least
// this many.
constexpr long kMinStageWindow = 8;
// The first argument that makes this program a preparation helper.
const char kHelperMode[] = "--prepare-helper";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char kIntro[] =
    "usage: sift-master [options] JOB_LIST\n"
    "       sift-master [options] --images DIR --stage DIR --key-dir DIR [--out DIR]\n"
    "Hands the images of JOB_LIST (one a line: NAME [DEPOT [KEY]]; '-' reads standard\n"
    "input) to the workers that advertise to this master, and prints a summary.\n";

const char kNotes[] =
    "Exit status: 0 every job done, 1 some failed or were interrupted, 2 bad arguments\n"
    "or input, 3 the socket could not be set up.\n";

double wall_now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

struct options_t {
  std::string listen = "127.0.0.1";
  node_id_t listen_id = htonl(INADDR_LOOPBACK);
  int port = -1;
  int job_port = -1;
  std::string job_ports_file;
  std::vector<std::string> depots;
  int read_port = 0;
  std::string images;
  std::string key_dir;
  int workers = 1;
  double wait_workers = 30;
  double max_time = 0;
  std::string json;
  std::string progress = "auto";
  bool verbose = false;
  long drop_jobs = 0;
  long drop_reports = 0;
  std::vector<std::string> job_lists;  // as given: one at most
  std::string job_list;
  long prepare_jobs = 0;  // 0: from the environment or the processors
  long stage_window = 0;  // 0: from the workers' slots
  bool shared = false;
  master::settings_t settings;
  master::input_options_t inputs;
};

// The help text, for the usage errors found after the command line is read
// (in the job port table, the depots, the environment).
std::string g_help;

cli::usage_t usage() { return {"sift-master", g_help.c_str(), kExitUsage}; }

[[noreturn]] void usage_error(const std::string& message) { cli::usage_error(usage(), message); }

long to_long(const std::string& opt, const std::string& v, long lo, long hi) {
  return cli::whole_number(usage(), opt, v, lo, hi);
}

// The command line's table. Its entries store into `o` and the flags
// `layout_given` and `format_given`.
void describe_options(cmdline::command& cmd, options_t& o, bool& layout_given, bool& format_given) {
  using cmdline::seconds;
  using cmdline::whole_number;
  constexpr double kMaxSeconds = 1e7;
  cmd.positionals("JOB_LIST", "", o.job_lists);
  cmd.value("--listen", "ADDR", "this master's address as the workers list it (127.0.0.1)",
            cmdline::address(o.listen, o.listen_id));
  cmd.value("--port", "PORT", "MWS_PORT: advertisements and reports arrive here (required)",
            whole_number(o.port, 1, 65535));
  cmd.value("--job-port", "PORT", "JS_PORT of every worker", whole_number(o.job_port, 1, 65535));
  cmd.value("--job-ports", "FILE",
            "per-worker job ports, lines \"ADDRESS PORT [DEPOT]\" (overrides --job-port); DEPOT: "
            "the one depot that worker reaches",
            cmdline::text(o.job_ports_file));
  cmd.value("--depot", "ADDR[:PORT]",
            "depot of the job lines that name none; given more than once, those jobs are spread "
            "over the depots. PORT: its read port",
            cmdline::texts(o.depots));
  cmd.value("--read-port", "PORT",
            "the depots' read_service_port (the workers' FS_RPORT): a job is done only once its "
            "key file is complete at the depot",
            whole_number(o.read_port, 1, 65535));
  cmd.value("--images", "DIR",
            "take the images' sizes from the files in DIR; without a JOB_LIST every image file "
            "in DIR is a job (PNG, JPEG, TIFF, WebP, PBM, PGM, PPM, PAM), prepared into --stage",
            cmdline::text(o.images));
  cmd.flag("--recursive", "with --images DIR alone: also the images of its sub-folders",
           o.inputs.recursive);
  cmd.value("--stage", "DIR", "where prepared images go: the depot's image directory",
            cmdline::text(o.inputs.stage));
  cmd.value("--out", "DIR",
            "key files of a folder batch go here, in the folder's structure (default: --key-dir)",
            cmdline::text(o.inputs.out));
  cmd.flag("--skip-existing", "send no image whose key file in --out is whole and newer",
           o.inputs.skip_existing);
  cmd.flag("--no-skip-existing", "", o.inputs.skip_existing, false);
  cmd.value("--key-names", "N",
            "key file names of a folder batch: stem (a.key, default) or full (a.jpg.key, for "
            "folders with a.jpg and a.png)",
            cmdline::choice(o.inputs.full_key_names, {{"stem", false}, {"full", true}}));
  cmd.value("--prepare-jobs", "N",
            "prepare the images of a folder batch in N processes (default: $SIFT_PREPARE_JOBS, "
            "else the processors this process may use)",
            whole_number(o.prepare_jobs, 1, 1024));
  cmd.value("--stage-window", "N",
            "at most N images in the stage that are prepared and not yet finished with "
            "(default: twice the slots of the live workers, at least 8)",
            whole_number(o.stage_window, 1, 1000000));
  cmd.flag("--shared-storage",
           "the workers see --stage and --key-dir as their IMG_DIR and KEY_DIR: jobs name their "
           "local files, no depot is used",
           o.shared);
  cmd.value("--layout", "L", "key files in layout worker (default) or classic (needs --key-dir)",
            cmdline::checked(
                [&o, &layout_given](const std::string& v) {
                  layout_given = true;
                  return keyfiles::parse_layout(v, o.inputs.layout);
                },
                "--layout wants worker or classic"));
  cmd.value(
      "--format", "F",
      "what a folder batch writes in --out: key (default: the worker's key files), "
      "classic (--layout classic), npz (one numpy archive per image: a.jpg gives a.npz) or "
      "h5 (one HDF5 file, --out/features.h5, a group per image named by its path, put in "
      "place at the end of the batch); both hold keypoints (N x 2 float32, x then y), "
      "scales, orientations, descriptors (N x 128 uint8) and scores, which are NaN: key "
      "files carry no response",
      cmdline::checked(
          [&o, &format_given](const std::string& v) {
            format_given = true;
            if (v == "key" || v == "classic")
              o.inputs.layout = v == "key" ? keyfiles::layout::worker : keyfiles::layout::classic;
            else if (v == "npz" || v == "h5")
              o.inputs.format = v == "npz" ? master::output_format::npz : master::output_format::h5;
            else
              return false;
            return true;
          },
          "--format wants key, classic, npz or h5"));
  cmd.value("--max-image-size", "PX",
            "a folder batch shrinks an image whose longer side is above PX pixels before "
            "sending it; its key points are given in the original image's pixels and scale",
            whole_number(o.inputs.max_image_size, 1, 0x7fffffff));
  cmd.describe("",
               "(The detection controls --max-features, --peak-threshold and --edge-threshold "
               "are the workers' worker.conf keys MAX_FEATURES, PEAK_THRESHOLD and "
               "EDGE_THRESHOLD: sift-master cannot set them; sift-cluster writes them.)");
  cmd.value("--key-dir", "DIR", "a job is done only once DIR/KEY has arrived complete",
            cmdline::text(o.key_dir));
  cmd.value("--key-wait", "SEC", "how long a key file may take after its report (5)",
            seconds(o.settings.key_wait, false, kMaxSeconds));
  cmd.value("--workers", "N", "wait for N workers before sending the first job (1)",
            whole_number(o.workers, 0, 100000));
  cmd.value("--wait-workers", "SEC", "how long to wait for them, or for any worker later (30)",
            seconds(o.wait_workers, true, kMaxSeconds));
  cmd.value("--timeout", "SEC", "re-send a job without a report for SEC seconds (60)",
            seconds(o.settings.job_timeout, false, kMaxSeconds));
  cmd.value("--worker-timeout", "SEC", "a worker silent for SEC seconds is gone (6)",
            seconds(o.settings.worker_timeout, true, kMaxSeconds));
  cmd.value("--retries", "N", "re-sends of one job at most (5, at most 15)",
            whole_number(o.settings.retries, 0, master::kMaxAttempts - 1));
  cmd.value("--retry-delay", "SEC", "wait before re-sending a failed load, doubled each time (1)",
            seconds(o.settings.retry_delay, true, kMaxSeconds));
  cmd.value("--per-power", "K", "jobs outstanding per unit of compute_power (3)",
            whole_number(o.settings.per_power, 1, 1000));
  cmd.value("--depot-fetches", "N",
            "at most N jobs per depot sent to free worker slots whose image is not fetched yet; "
            "the others wait (12: a depot serves five fetches and queues ten; 0: no limit)",
            whole_number(o.settings.depot_unloaded, 0, 100000));
  cmd.value("--max-time", "SEC", "give the batch up after SEC seconds (0: never)",
            seconds(o.max_time, true, kMaxSeconds));
  cmd.value("--json", "FILE", "write the summary and every job's outcome as JSON",
            cmdline::text(o.json));
  cmd.value("--progress", "MODE", "auto, bar, lines or none (auto: bar on a terminal)",
            cmdline::choice(o.progress, {{"auto", std::string("auto")},
                                         {"bar", std::string("bar")},
                                         {"lines", std::string("lines")},
                                         {"none", std::string("none")}}));
  cmd.flag("--verbose", "a line for each finished image (the default on a terminal)", o.verbose);
  cmd.value("--test-drop-jobs", "N", "testing only: leave every Nth job datagram unsent",
            whole_number(o.drop_jobs, 0, 1000000));
  cmd.value("--test-drop-reports", "N", "testing only: ignore every Nth report received",
            whole_number(o.drop_reports, 0, 1000000));
}

options_t parse_options(int argc, char** argv) {
  options_t o;
  bool layout_given = false, format_given = false;
  o.settings.join_grace = kJoinGraceSeconds;
  cmdline::command cmd("sift-master", kIntro, kNotes, 25, kExitUsage);
  describe_options(cmd, o, layout_given, format_given);
  g_help = cmd.help();
  const int status = cmd.parse(argc, argv);
  if (status >= 0) std::exit(status);
  if (o.job_lists.size() > 1) usage_error("more than one job list given");
  if (!o.job_lists.empty()) o.job_list = o.job_lists.front();
  if (o.job_list.empty() && o.images.empty()) usage_error("no job list given");
  if (layout_given && format_given) usage_error("give --format or --layout, not both");
  if (!o.job_list.empty() &&
      (o.inputs.format != master::output_format::key || o.inputs.max_image_size > 0))
    usage_error(
        "--format npz and h5 and --max-image-size are for a folder batch (--images DIR "
        "without a job list)");
  if (o.inputs.format == master::output_format::h5 && o.inputs.skip_existing)
    usage_error(
        "--skip-existing does not go with --format h5: the batch's one file is made "
        "whole");
  if (o.inputs.layout != keyfiles::layout::worker && o.key_dir.empty())
    usage_error("--layout classic rewrites arriving key files: give --key-dir DIR");
  if (o.port < 0) usage_error("--port (the workers' MWS_PORT) is required");
  if (o.job_port < 0 && o.job_ports_file.empty())
    usage_error("give the workers' job port: --job-port PORT or --job-ports FILE");
  if (o.shared && !o.depots.empty())
    usage_error("--shared-storage sends no job through a depot: drop --depot");
  if (o.shared && o.key_dir.empty())
    usage_error("--shared-storage needs --key-dir DIR (the workers' KEY_DIR)");
  if (o.prepare_jobs == 0) {
    const char* env = std::getenv("SIFT_PREPARE_JOBS");
    o.prepare_jobs = env && *env ? to_long("SIFT_PREPARE_JOBS", env, 1, 1024)
                                 : static_cast<long>(prepare::usable_processors());
  }
  o.settings.max_retry_delay = std::max(o.settings.max_retry_delay, o.settings.retry_delay);
  return o;
}

// Lines "ADDRESS PORT [DEPOT]"; '#' starts a comment line. `reach` gets
// the workers that name the one depot they reach.
std::map<node_id_t, int> read_job_ports(const std::string& path,
                                        std::map<node_id_t, node_id_t>& reach) {
  std::string text, error;
  if (!master::read_list_file(path, "job port table", text, error)) usage_error(error);
  std::istringstream f(text);
  std::map<node_id_t, int> table;
  std::string line;
  int number = 0;
  while (std::getline(f, line)) {
    ++number;
    std::istringstream w(line);
    std::string addr, port, depot, extra;
    if (!(w >> addr) || addr[0] == '#') continue;
    node_id_t id = 0, depot_id = 0;
    bool has_depot = static_cast<bool>(w >> port) && static_cast<bool>(w >> depot);
    if (port.empty() || (w >> extra) || !master::parse_address(addr, id) ||
        (has_depot && !master::parse_address(depot, depot_id)))
      usage_error(path + " line " + std::to_string(number) + ": expected \"ADDRESS PORT [DEPOT]\"");
    table[id] = static_cast<int>(to_long(path + " line " + std::to_string(number), port, 1, 65535));
    if (has_depot) reach[id] = depot_id;
  }
  return table;
}

// "ADDR" or "ADDR:PORT" of --depot; PORT (0 when absent) is its read port.
void parse_depot(const std::string& text, node_id_t& id, int& port) {
  std::string::size_type colon = text.find(':');
  std::string addr = text.substr(0, colon);
  port = colon == std::string::npos
             ? 0
             : static_cast<int>(to_long("--depot " + text, text.substr(colon + 1), 1, 65535));
  if (!master::parse_address(addr, id) || id == 0 || id == kBroadcastId)
    usage_error("--depot wants a dotted IPv4 address, not \"" + text + "\"");
}

// Takes one entry off the socket's error queue. True when it was a
// destination-unreachable error for a job datagram: `sent` then holds the
// job record and `to` the worker it was sent to.
bool read_unreachable(int fd, job_t& sent, node_id_t& to) {
  for (;;) {
    unsigned char payload[kJobDatagramBytes];
    alignas(cmsghdr) unsigned char control[256];
    sockaddr_in dest{};
    iovec iov{payload, sizeof payload};
    msghdr mh{};
    mh.msg_name = &dest;
    mh.msg_namelen = sizeof dest;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      // The echoed fields end at byte 113 of the record.
      if (e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == 3 &&
          n >= static_cast<ssize_t>(offsetof(job_t, job_aux) + sizeof(uint16_t))) {
        std::memset(&sent, 0, sizeof sent);
        std::memcpy(&sent, payload, std::min<size_t>(static_cast<size_t>(n), sizeof sent));
        to = dest.sin_addr.s_addr;
        return true;
      }
    }
  }
}

// The jobs of the job list, with the images' sizes when --images gives
// them, or the images of a folder batch, prepared. Exits with a usage status
// on a bad list.
std::vector<master::job_entry_t> load_jobs(const options_t& opt, node_id_t default_depot, bool pool,
                                           master::inputs& inputs) {
  std::vector<master::job_entry_t> entries;
  std::string error;
  // Without a job list the folder of --images is the batch.
  const bool folder_batch = opt.job_list.empty();
  if (folder_batch) {
    if (default_depot == 0) usage_error("a folder batch needs --depot ADDR (or --shared-storage)");
    if (!inputs.scan_folder(opt.images, opt.inputs, opt.key_dir, pool ? 0 : default_depot, entries,
                            stderr, error)) {
      std::fprintf(stderr, "sift-master: %s\n", error.c_str());
      std::exit(kExitUsage);
    }
  } else if (!master::read_job_list(opt.job_list, default_depot, entries, error, pool)) {
    std::fprintf(stderr, "sift-master: %s\n", error.c_str());
    std::exit(kExitUsage);
  }
  if (entries.size() > master::kMaxJobs) {
    std::fprintf(stderr, "sift-master: %zu jobs; at most %zu fit one batch\n", entries.size(),
                 master::kMaxJobs);
    std::exit(kExitUsage);
  }
  if (opt.images.empty()) {
    // A worker reads a local image by the size the job gives.
    for (const master::job_entry_t& j : entries)
      if (j.depot == kBroadcastId) {
        std::fprintf(stderr, "sift-master: %s is a local job: give --images DIR for its size\n",
                     j.image.c_str());
        std::exit(kExitUsage);
      }
    return entries;
  }
  if (folder_batch) return entries;  // the prepared images' sizes are in the entries
  for (master::job_entry_t& j : entries) {
    struct stat st {};
    std::string path = master::join_path(opt.images, j.image);
    errno = 0;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "sift-master: image %s: %s\n", path.c_str(),
                   errno ? error_text(errno).c_str() : "not a regular file");
      std::exit(kExitUsage);
    }
    if (st.st_size > 0xFFFFFFFFLL) {
      std::fprintf(stderr, "sift-master: image %s is too large for a job\n", path.c_str());
      std::exit(kExitUsage);
    }
    j.size = static_cast<uint32_t>(st.st_size);
  }
  return entries;
}

// With a job port table the workers are known beforehand: every job must
// have one that reaches its depot, or it would wait for ever.
void check_reach(const std::vector<master::job_entry_t>& entries,
                 const std::map<node_id_t, int>& job_ports,
                 const std::map<node_id_t, node_id_t>& reach, const options_t& opt) {
  if (reach.empty()) return;
  std::set<node_id_t> reached;
  for (const auto& [worker, port] : job_ports) {
    auto r = reach.find(worker);
    if (r == reach.end()) return;  // this worker reaches every depot
    reached.insert(r->second);
  }
  bool pool_reached = false;
  for (node_id_t d : opt.settings.depot_pool) pool_reached |= reached.count(d) > 0;
  for (const master::job_entry_t& j : entries) {
    if (j.depot == kBroadcastId) continue;
    if (j.depot == 0 ? pool_reached : reached.count(j.depot) > 0) continue;
    std::fprintf(stderr, "sift-master: no worker in %s reaches the depot of %s (%s)\n",
                 opt.job_ports_file.c_str(), (j.source.empty() ? j.image : j.source).c_str(),
                 j.depot == 0 ? "any of --depot" : master::address_text(j.depot).c_str());
    std::exit(kExitUsage);
  }
}

// The one UDP socket, bound and non-blocking, with ICMP errors queued; -1
// (said on standard error) when it cannot be set up.
int open_socket(const options_t& opt, node_id_t listen_id) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::fprintf(stderr, "sift-master: socket: %s\n", error_text(errno).c_str());
    return -1;
  }
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<uint16_t>(opt.port));
  self.sin_addr.s_addr = listen_id;
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::fprintf(stderr, "sift-master: cannot bind %s:%d: %s\n", opt.listen.c_str(), opt.port,
                 error_text(errno).c_str());
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Beyond the system's limit where the process may (SO_RCVBUFFORCE needs
  // CAP_NET_ADMIN), else up to it.
  int bytes = kReceiveBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // ICMP errors come back on the error queue with the datagram that caused
  // them: a job sent to a port where no worker listens (yet) is re-sent
  // after the retry delay instead of after the whole time-out.
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  return fd;
}

void install_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

master::progress::mode progress_mode(const std::string& option) {
  if (option == "none") return master::progress::mode::none;
  if (option == "bar" || (option == "auto" && isatty(STDERR_FILENO)))
    return master::progress::mode::bar;
  return master::progress::mode::lines;
}

// Where the key files of a batch are confirmed: a directory this machine
// sees, or the depots' read services (port per depot).
struct key_places_t {
  std::string key_dir;
  std::map<node_id_t, int> read_ports;
  node_id_t self = 0;  // sender of the depot requests
};

// One batch: the socket, the scheduler and the clock, and the passes of the
// main loop over them. A folder batch whose key files all look up to date
// opens the socket only once the first job can be sent: when they all are,
// the batch ends without one, and nothing waits for workers.
class batch {
 public:
  batch(const options_t& opt, node_id_t listen_id, std::map<node_id_t, int> job_ports,
        std::vector<master::job_entry_t> entries, uint16_t nonce, key_places_t keys,
        master::inputs& inputs)
      : opt_(opt),
        inputs_(inputs),
        listen_id_(listen_id),
        job_ports_(std::move(job_ports)),
        keys_(std::move(keys)),
        sched_(std::move(entries), opt.settings, nonce),
        display_(stderr, progress_mode(opt.progress), 5,
                 opt.verbose || (opt.progress != "none" && isatty(STDERR_FILENO))),
        start_(cli::monotonic_seconds()),
        start_wall_(wall_now()),
        no_worker_since_(start_) {
    if (keys_.key_dir.empty() && !keys_.read_ports.empty())
      checker_ =
          std::make_unique<master::key_checker>(kKeyCheckThreads, keys_.self, kKeyCheckTimeout);
    if (inputs_.stage_tasks() > 0) {
      for (size_t j = 0; j < inputs_.stage_tasks(); ++j) sched_.await_image(j);
      preparers_ =
          std::make_unique<prepare::pool>(std::vector<std::string>{"/proc/self/exe", kHelperMode},
                                          static_cast<size_t>(opt.prepare_jobs));
    }
  }

  ~batch() {
    if (fd_ >= 0) close(fd_);
  }
  batch(const batch&) = delete;
  batch& operator=(const batch&) = delete;

  // Runs the batch to its end; returns the batch's seconds (from its first
  // job on). False in `socket_ok` when the socket could not be set up.
  double run(bool& socket_ok);
  master::scheduler& scheduler() { return sched_; }

 private:
  // An awaited key file: when to look next, and whether a look is under way.
  struct look_t {
    double next = 0;
    int looks = 0;
    bool busy = false;
  };

  // Opens the socket; false when it cannot be set up.
  bool listen(double now);
  void receive(double now);
  void take_errors(double now);
  // Starts the batch once enough workers are there; false when the batch
  // is given up for want of workers.
  bool check_workers(double now);
  // True when the scheduler had more to send than one pass takes.
  bool send_jobs(double now);
  void look_for_keys(double now);
  void key_checked(size_t job, const master::key_check_t& r, double now);
  void check_stop(double now);
  void show_progress(double seconds);
  // Takes what the preparing helpers have done, clears the images of
  // finished jobs from the stage and starts preparing more while the
  // window has room.
  void stage(double now);
  size_t stage_window() const;
  // At the end of the batch: no helper left, nothing of it in the stage.
  void close_stage();

  const options_t& opt_;
  master::inputs& inputs_;  // puts confirmed key files where the user wants them
  const node_id_t listen_id_;
  int fd_ = -1;
  const std::map<node_id_t, int> job_ports_;
  const key_places_t keys_;
  master::scheduler sched_;
  master::progress display_;
  std::unique_ptr<master::key_checker> checker_;
  std::map<size_t, look_t> looks_;
  const double start_;
  double listen_start_ = -1;  // when the socket was opened
  const double start_wall_;
  bool started_ = false;
  double batch_start_ = -1;  // the batch's time runs from its first job on
  double no_worker_since_;
  long jobs_sent_ = 0, reports_seen_ = 0;
  std::set<node_id_t> unknown_port_warned_;
  std::set<node_id_t> send_error_warned_;
  std::set<node_id_t> unreachable_warned_;
  std::unique_ptr<prepare::pool> preparers_;
  std::set<size_t> staged_;     // jobs whose image is in the stage or being prepared
  std::set<size_t> preparing_;  // ... of them, those being prepared
  size_t next_task_ = 0;        // the next job whose image is to be prepared
  size_t peak_staged_ = 0;
  bool first_sent_ = false;
};

// Reads every waiting datagram: advertisements and reports.
void batch::receive(double now) {
  int socket_errors = 0;
  for (;;) {
    unsigned char buf[256];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && ++socket_errors < kMaxErrorsPerPass)
      continue;  // a pending ICMP error, reported once; the error queue has the details
    if (n < 0) break;
    if (n != static_cast<ssize_t>(sizeof(worker_dgram_t))) continue;
    worker_dgram_t d;
    std::memcpy(&d, buf, sizeof d);
    if (d.message_type == kMsgAdvertisement) {
      node_id_t id = d.header.id;
      if (job_ports_.empty() || job_ports_.count(id)) {
        if (!sched_.workers().count(id))
          display_.note(master::joined_text(id, d.header.compute_power, now - start_));
        sched_.advertisement(id, d.header.compute_power, now);
      } else if (unknown_port_warned_.insert(id).second) {
        display_.notef("sift-master: worker %s advertises but has no job port in %s; ignored",
                       master::address_text(id).c_str(), opt_.job_ports_file.c_str());
      }
    } else if (d.message_type == kMsgLoadReport || d.message_type == kMsgCompletionReport) {
      ++reports_seen_;
      if (opt_.drop_reports > 0 && reports_seen_ % opt_.drop_reports == 0) continue;
      sched_.report(d, now);
    }
  }
}

// Takes the ICMP errors off the error queue: job ports that were unreachable.
void batch::take_errors(double now) {
  for (int i = 0; i < kMaxErrorsPerPass; ++i) {
    job_t sent;
    node_id_t to = 0;
    if (!read_unreachable(fd_, sent, to)) break;
    if (sched_.unreachable(sent, to, now) && unreachable_warned_.insert(to).second)
      display_.notef("sift-master: job port of %s unreachable at %.3f s; jobs re-sent later",
                     master::address_text(to).c_str(), now - start_);
  }
}

bool batch::check_workers(double now) {
  if (!started_) {
    bool enough = sched_.live_workers() >= static_cast<size_t>(std::max(1, opt_.workers));
    bool waited = now - listen_start_ >= opt_.wait_workers;
    if (enough || (waited && sched_.live_workers() > 0)) {
      started_ = true;
      batch_start_ = now;
    }
  }
  if (sched_.live_workers() > 0) no_worker_since_ = now;
  if (now - no_worker_since_ >= opt_.wait_workers) {
    sched_.abandon(
        started_ ? "no live worker for " + cli::seconds_text(opt_.wait_workers) + " s"
                 : "no worker advertised within " + cli::seconds_text(opt_.wait_workers) + " s",
        now);
    return false;
  }
  return true;
}

bool batch::send_jobs(double now) {
  if (!started_) return false;
  const std::vector<master::send_t> sends = sched_.dispatch(now, kMaxSendsPerPass);
  if (!sends.empty() && !first_sent_) {
    first_sent_ = true;
    std::fprintf(stderr, "sift-master: first job sent at %.3f s\n", now - start_);
  }
  for (const master::send_t& s : sends) {
    ++jobs_sent_;
    if (opt_.drop_jobs > 0 && jobs_sent_ % opt_.drop_jobs == 0) continue;
    unsigned char dgram[kJobDatagramBytes] = {};
    std::memcpy(dgram, &s.record, kJobRecordBytes);
    auto pit = job_ports_.find(s.worker);
    int port = pit != job_ports_.end() ? pit->second : opt_.job_port;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = s.worker;
    // A send may fail with the error of an earlier datagram (an ICMP
    // error reported once on the socket): the datagram then did not
    // leave, so it is tried again.
    ssize_t n = -1;
    for (int tries = 0; tries < 3 && n < 0; ++tries)
      n = sendto(fd_, dgram, sizeof dgram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n != static_cast<ssize_t>(sizeof dgram)) {
      if (sched_.unreachable(s.record, s.worker, now) && send_error_warned_.insert(s.worker).second)
        display_.notef("sift-master: sending a job to %s:%d: %s",
                       master::address_text(s.worker).c_str(), port, error_text(errno).c_str());
    }
  }
  return sends.size() == kMaxSendsPerPass;
}

// Confirms the key files of reported jobs: complete in --key-dir (and
// written during this batch), or complete at their depot.
void batch::look_for_keys(double now) {
  if (!opt_.settings.await_keys) return;
  if (checker_)
    for (const auto& [job, r] : checker_->take()) {
      looks_[job].busy = false;
      key_checked(job, r, now);
    }
  std::set<size_t> awaited;
  for (size_t j : sched_.awaiting_keys()) {
    awaited.insert(j);
    auto [it, fresh] = looks_.try_emplace(j);
    look_t& l = it->second;
    if (fresh) l.next = now + (keys_.key_dir.empty() ? kKeyFirstLook : kLocalKeyFirstLook);
    if (l.busy || now < l.next) continue;
    const master::job_state_t& job = sched_.jobs()[j];
    if (!keys_.key_dir.empty()) {
      const std::string path = master::join_path(keys_.key_dir, job.entry.key);
      struct stat st {};
      // A key file older than the batch is left over from an earlier run.
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_mtim.tv_sec + st.st_mtim.tv_nsec * 1e-9 < start_wall_ - 1.0) {
        master::key_check_t r;
        r.detail = "not in " + keys_.key_dir;
        key_checked(j, r, now);
      } else {
        key_checked(j, master::check_local_key(path), now);
      }
      continue;
    }
    auto port = keys_.read_ports.find(job.depot);
    if (!checker_ || job.depot == kBroadcastId || port == keys_.read_ports.end()) {
      sched_.key_arrived(j, now);  // nowhere to look: the report has to do
      continue;
    }
    l.busy = true;
    checker_->submit(j, job.depot, port->second, job.entry.key);
  }
  // Forget the jobs that are done or were sent again (a look under way
  // reports to a job that no longer waits, which changes nothing).
  for (auto it = looks_.begin(); it != looks_.end();)
    it = !it->second.busy && !awaited.count(it->first) ? looks_.erase(it) : std::next(it);
}

void batch::key_checked(size_t job, const master::key_check_t& r, double now) {
  if (r.verdict == master::key_verdict::complete) {
    looks_.erase(job);
    std::string error;
    const master::job_entry_t& entry = sched_.jobs()[job].entry;
    if (!keys_.key_dir.empty() && !inputs_.deliver(job, entry, keys_.key_dir, error))
      sched_.key_unplaced(job, "key file not put in place: " + error, now);
    else
      sched_.key_arrived(job, now, r.keypoints, master::placed_key_bytes(entry, keys_.key_dir, r));
    return;
  }
  sched_.key_not_there(job, r.detail);
  look_t& l = looks_[job];
  const double step = keys_.key_dir.empty() ? kKeyLookStep : kLocalKeyLookStep;
  l.next = now + std::min(kKeyLookMax, step * std::ldexp(1.0, l.looks));
  ++l.looks;
}

// Ctrl-C, SIGTERM and --max-time end the batch.
void batch::check_stop(double now) {
  if (g_stop)
    sched_.interrupt(now);
  else if (opt_.max_time > 0 && now - start_ >= opt_.max_time)
    sched_.abandon("batch time of " + cli::seconds_text(opt_.max_time) + " s ran out", now);
}

void batch::show_progress(double seconds) {
  display_.update(sched_.done_count() + sched_.failed_count() + sched_.interrupted_count(),
                  sched_.failed_count(), sched_.batch_size(), sched_.live_workers(), seconds);
}

size_t batch::stage_window() const {
  if (opt_.stage_window > 0) return static_cast<size_t>(opt_.stage_window);
  return static_cast<size_t>(std::max<long>(kMinStageWindow, 2L * sched_.live_slots()));
}

void batch::stage(double now) {
  if (!preparers_) {
    sched_.take_finished();  // nothing staged to clear
    return;
  }
  const std::vector<master::job_state_t>& jobs = sched_.jobs();
  for (const prepare::outcome_t& o : preparers_->take()) {
    const size_t j = static_cast<size_t>(o.id);
    if (preparing_.erase(j) == 0) continue;  // not a task of ours
    std::string reason;
    switch (inputs_.prepared(j, o, stderr, reason)) {
      case master::inputs::staged::ready:
        sched_.image_ready(j, static_cast<uint32_t>(o.value));
        break;
      case master::inputs::staged::withdrawn:
        sched_.withdraw(j, now);
        break;
      case master::inputs::staged::failed:
        sched_.image_failed(j, reason, now);
        break;
    }
    // A job that ended while its image was being prepared (the batch was
    // stopped) does not keep it.
    if (jobs[j].finished >= 0) {
      inputs_.unstage(j);
      staged_.erase(j);
    }
  }
  for (size_t j : sched_.take_finished())
    if (staged_.count(j) && !preparing_.count(j)) {
      inputs_.unstage(j);
      staged_.erase(j);
    }
  const size_t window = stage_window();
  while (next_task_ < inputs_.stage_tasks() && staged_.size() < window) {
    const size_t j = next_task_++;
    if (jobs[j].finished >= 0) continue;
    staged_.insert(j);
    preparing_.insert(j);
    preparers_->submit(inputs_.stage_task(j));
  }
  peak_staged_ = std::max(peak_staged_, staged_.size());
}

void batch::close_stage() {
  if (!preparers_) return;
  preparers_->stop();
  inputs_.clear_stage();
  staged_.clear();
  preparing_.clear();
  std::fprintf(stderr, "sift-master: at most %zu image(s) were in the stage at once\n",
               peak_staged_);
}

bool batch::listen(double now) {
  fd_ = open_socket(opt_, listen_id_);
  if (fd_ < 0) return false;
  listen_start_ = now;
  no_worker_since_ = now;
  std::fprintf(stderr, "sift-master: %zu jobs; listening on %s:%d for workers\n",
               sched_.batch_size(), opt_.listen.c_str(), opt_.port);
  return true;
}

double batch::run(bool& socket_ok) {
  socket_ok = true;
  bool more = false;
  std::vector<pollfd> fds;
  stage(start_);
  // A batch whose key files all look up to date may need no worker at all:
  // the socket waits until an image is ready, so that a batch with nothing
  // to do ends without one. Any other batch listens at once, so that the
  // workers' advertisements are there when the first image is.
  while (preparers_ && inputs_.all_keys_newer() && !sched_.finished() && !sched_.sendable()) {
    fds.clear();
    preparers_->poll_fds(fds);
    poll(fds.data(), fds.size(), kPollMs);
    const double now = cli::monotonic_seconds();
    stage(now);
    display_.finished_jobs(sched_);
    check_stop(now);
  }
  if (!sched_.finished() && !listen(cli::monotonic_seconds())) {
    socket_ok = false;
    sched_.abandon("the socket could not be set up", cli::monotonic_seconds());
  }
  while (!sched_.finished()) {
    fds.assign(1, pollfd{fd_, POLLIN, 0});
    if (preparers_) preparers_->poll_fds(fds);
    poll(fds.data(), fds.size(), more ? 0 : kPollMs);
    double now = cli::monotonic_seconds();
    receive(now);
    take_errors(now);
    sched_.tick(now);
    stage(now);
    if (!check_workers(now)) break;
    more = send_jobs(now);
    look_for_keys(now);
    display_.finished_jobs(sched_);
    show_progress(now - start_);
    check_stop(now);
  }
  const double seconds = batch_start_ < 0 ? 0 : cli::monotonic_seconds() - batch_start_;
  display_.finished_jobs(sched_);
  close_stage();
  sched_.drop_withdrawn();
  show_progress(seconds);
  display_.end();
  return seconds;
}

// Prints the summary and writes the JSON file; returns the exit status.
int report(const options_t& opt, const master::scheduler& sched, master::inputs& inputs,
           double seconds) {
  std::string error;
  if (!inputs.finish(error)) std::fprintf(stderr, "sift-master: %s\n", error.c_str());
  std::fputs(master::summary_text(sched, seconds).c_str(), stdout);
  std::fputs(inputs.summary_text(sched).c_str(), stdout);
  std::fflush(stdout);
  int status =
      sched.done_count() == sched.jobs().size() && inputs.failures() == 0 ? 0 : kExitFailedJobs;
  if (!opt.json.empty() &&
      !write_whole_file(opt.json, master::summary_json(sched, seconds, &inputs.skipped()), error)) {
    std::fprintf(stderr, "sift-master: %s\n", error.c_str());
    status = kExitFailedJobs;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kHelperMode) == 0) {
    // The answers go on a descriptor of their own: whatever a library
    // prints on standard output goes to standard error instead, and cannot
    // break the stream.
    // Started as /proc/self/exe: named for ps and top.
    prctl(PR_SET_NAME, "sift-prepare", 0, 0, 0);
    const int answers = dup(STDOUT_FILENO);
    if (answers < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    return prepare::serve(STDIN_FILENO, answers, master::run_stage_task);
  }
  options_t opt = parse_options(argc, argv);

  const node_id_t listen_id = opt.listen_id;
  key_places_t keys;
  keys.key_dir = opt.key_dir;
  keys.self = listen_id;
  node_id_t default_depot = opt.shared ? kBroadcastId : 0;
  for (const std::string& d : opt.depots) {
    node_id_t id = 0;
    int port = 0;
    parse_depot(d, id, port);
    if (std::find(opt.settings.depot_pool.begin(), opt.settings.depot_pool.end(), id) !=
        opt.settings.depot_pool.end())
      usage_error("--depot " + d + " given twice");
    opt.settings.depot_pool.push_back(id);
    if (port != 0) keys.read_ports[id] = port;
    default_depot = id;
  }
  const bool pool = opt.settings.depot_pool.size() > 1;
  if (!pool) opt.settings.depot_pool.clear();
  std::map<node_id_t, int> job_ports;
  std::map<node_id_t, node_id_t> reach;
  if (!opt.job_ports_file.empty()) job_ports = read_job_ports(opt.job_ports_file, reach);

  master::inputs inputs;
  inputs.set_layout(opt.inputs.layout);
  std::vector<master::job_entry_t> entries = load_jobs(opt, default_depot, pool, inputs);
  check_reach(entries, job_ports, reach, opt);
  // Nothing to send: no socket, no waiting for workers.
  if (entries.empty()) return report(opt, master::scheduler({}, opt.settings, 0), inputs, 0);
  if (opt.read_port != 0) {
    for (const master::job_entry_t& j : entries)
      if (j.depot != 0 && j.depot != kBroadcastId)
        keys.read_ports.try_emplace(j.depot, opt.read_port);
    for (node_id_t d : opt.settings.depot_pool) keys.read_ports.try_emplace(d, opt.read_port);
  }
  opt.settings.await_keys = !opt.key_dir.empty() || !keys.read_ports.empty();

  install_signals();

  std::random_device rd;
  const uint16_t nonce = static_cast<uint16_t>(rd());
  batch b(opt, listen_id, std::move(job_ports), std::move(entries), nonce, std::move(keys), inputs);
  for (const auto& [worker, depot] : reach) b.scheduler().set_worker_depot(worker, depot);
  bool socket_ok = true;
  const double seconds = b.run(socket_ok);
  if (!socket_ok) return kExitSocket;
  return report(opt, b.scheduler(), inputs, seconds);
}
