// bench_standin_worker: a worker that does everything a worker does on the
// wire but runs no engine, for measuring the master and the depots with more
// workers than the machine could run for real.
//
//   bench_standin_worker ID MASTER MWS_PORT JS_PORT FS_RPORT FS_WPORT
//                        POWER HOLD_SECONDS KEYPOINTS
//
// Advertises to MASTER:MWS_PORT every 2 s as worker ID with POWER slots and
// takes job datagrams on ID:JS_PORT. Each of POWER slot threads takes the
// next job, fetches its image from the depot's read service (the transfer is
// real; the image must be a binary PGM), sends the load report, holds the
// slot for HOLD_SECONDS in place of the extraction, sends a key file of
// KEYPOINTS made-up key points in the worker's key text to the depot's write
// service and then the completion report (of an extraction done, whether
// the key file arrived or not, as a worker's). Failures go to worker.log in the
// current directory. Runs until it is sent SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/keypoint.h"
#include "common/log.h"
#include "common/names.h"
#include "common/records.h"
#include "extract/keytext.h"
#include "worker/files.h"
#include "worker/protocol.h"

namespace {

struct config_t {
  node_id_t id = 0;
  node_id_t master = 0;
  int mws_port = 0;
  int js_port = 0;
  int fs_rport = 0;
  int fs_wport = 0;
  int power = 4;
  double hold = 0;
  int keypoints = 0;
};

config_t cfg;
int g_fd = -1;
std::mutex mu;
std::condition_variable wake;
std::deque<job_t> queue;  // guarded by mu
int ring_position = 0;    // guarded by mu
std::string key_text;

node_header_t header() {
  node_header_t h{};
  h.id = cfg.id;
  h.compute_power = static_cast<uint8_t>(cfg.power);
  return h;
}

void send_to_master(const worker_dgram_t& d) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(cfg.mws_port));
  to.sin_addr.s_addr = cfg.master;
  sendto(g_fd, &d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void advertise() {
  const worker_dgram_t ad = make_advertisement(header());
  for (;;) {
    send_to_master(ad);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

void slot() {
  for (;;) {
    job_t job;
    int position;
    {
      std::unique_lock<std::mutex> g(mu);
      wake.wait(g, [] { return !queue.empty(); });
      job = queue.front();
      queue.pop_front();
      position = ring_position;
      ring_position = (ring_position + 1) % kRingSize;
    }
    char* image = nullptr;
    uint32_t length = 0;
    bool loaded =
        fetch_from_depot(cfg.id, job.image.owner, cfg.fs_rport, job.image, &image, &length);
    if (loaded && (length < 2 || std::memcmp(image, "P5", 2) != 0)) {
      log("Reading " + name_text(job.image.name) + " : not a binary PGM", olog);
      loaded = false;
    }
    std::free(image);  // what an engine would read is not needed here
    send_to_master(make_report(header(), job, position, kMsgLoadReport,
                               loaded ? kReportLoaded : kReportNotLoaded));
    if (!loaded) continue;
    if (cfg.hold > 0) std::this_thread::sleep_for(std::chrono::duration<double>(cfg.hold));
    // As with a real worker, the completion report says only that the
    // extraction is done: a key file that did not reach the depot shows at
    // the master as one that does not arrive.
    send_to_depot(cfg.id, job.keys.owner, cfg.fs_wport, job.keys, key_text.data(), key_text.size());
    send_to_master(make_report(header(), job, position, kMsgCompletionReport, kReportExtracted));
  }
}

// Made-up key points whose text has the length and shape of a real one.
std::string made_up_keys(int count) {
  std::vector<Tarn::Keypoint> k(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Tarn::Keypoint& p = k[static_cast<size_t>(i)];
    std::memset(&p, 0, sizeof p);
    p.octave = static_cast<int8_t>(i % 4);
    p.x = static_cast<float>((i * 37) % 997) + 0.5f;
    p.y = static_cast<float>((i * 91) % 751) + 0.25f;
    p.sigma = 1.6f + static_cast<float>(i % 7) * 0.3f;
    p.angle = static_cast<float>(i % 628) * 0.01f;
    for (int d = 0; d < 128; ++d) p.descriptor[d] = static_cast<float>((i + d * 13) % 50) / 512.0f;
  }
  return render_keys(k.data(), count);
}

bool address(const char* text, node_id_t& out) { return inet_pton(AF_INET, text, &out) == 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10 || !address(argv[1], cfg.id) || !address(argv[2], cfg.master)) {
    std::fprintf(stderr,
                 "usage: bench_standin_worker ID MASTER MWS_PORT JS_PORT FS_RPORT FS_WPORT POWER "
                 "HOLD_SECONDS KEYPOINTS\n");
    return 2;
  }
  cfg.mws_port = std::atoi(argv[3]);
  cfg.js_port = std::atoi(argv[4]);
  cfg.fs_rport = std::atoi(argv[5]);
  cfg.fs_wport = std::atoi(argv[6]);
  cfg.power = std::atoi(argv[7]);
  cfg.hold = std::atof(argv[8]);
  cfg.keypoints = std::atoi(argv[9]);
  if (cfg.power < 1 || cfg.power > 255 || cfg.keypoints < 0 || cfg.hold < 0) {
    std::fprintf(stderr, "bench_standin_worker: POWER 1-255, HOLD and KEYPOINTS not negative\n");
    return 2;
  }
  olog.open("worker.log", std::ios::app);
  key_text = made_up_keys(cfg.keypoints);

  g_fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<uint16_t>(cfg.js_port));
  self.sin_addr.s_addr = cfg.id;
  if (g_fd < 0 || bind(g_fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::perror("bench_standin_worker: bind");
    return 3;
  }
  std::vector<std::thread> threads;
  threads.emplace_back(advertise);
  for (int s = 0; s < cfg.power; ++s) threads.emplace_back(slot);
  for (;;) {
    unsigned char buf[512];
    ssize_t n = recv(g_fd, buf, sizeof buf, 0);
    if (n != static_cast<ssize_t>(kJobDatagramBytes)) continue;
    job_t job;
    std::memcpy(&job, buf, kJobRecordBytes);
    {
      std::lock_guard<std::mutex> g(mu);
      queue.push_back(job);
    }
    wake.notify_one();
  }
}
