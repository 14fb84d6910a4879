/*
 * Supplies the worker's name, summary, file names and configuration-key descriptions to the common
 * daemon argument handling. The key table is constant data, and the one function bundles it with a
 * summary chosen for the build variant, then hands everything on; no argument is parsed here.
 */
#include "worker/args.h"

#include <iostream>

#include "common/daemon_args.h"

namespace {

// Each row pairs a key with its help text. Defaults and limits quoted here are plain string
// literals, so a change to the real values must be repeated by hand.
const conf_key_help_t kWorkerKeys[] = {
    {"MWS_PORT", "UDP port on every master for advertisements and reports"},
    {"WMS_PORT", "read and printed only"},
    {"JS_PORT", "UDP port on which this worker takes jobs"},
    {"FS_RPORT", "TCP port of the depots' read service"},
    {"FS_WPORT", "TCP port of the depots' write service"},
    {"MAX_SIZE", "announced in advertisements only"},
    {"M_LIST",
     "path of the master list: lines \"name = a.b.c.d\", at most 8; reports go to the first"},
    {"JOB_LIST", "stored only"},
    {"ID", "this worker's own IPv4 address, where the masters send its jobs"},
    {"TYPE", "announced only (low 8 bits)"},
    {"COMPUTE_POWER", "announced (low 8 bits); the master shares jobs in proportion to it"},
    {"IMG_DIR", "prefix of local image paths (default /home/opal/img/)"},
    {"KEY_DIR", "prefix of local key-file paths (default /home/opal/key/)"},
    {"SLOT_THREADS",
     "threads each CPU slot runs its image on (0 to 256); absent or 0: the cores this process "
     "may use shared among the CPU slots; 1: one thread a slot"},
    {"PEAK_THRESHOLD",
     "the detection's contrast threshold on samples in [0, 1], at least 0 (default "
     "0.0066666664, that is 0.04 / 3 / 2)"},
    {"EDGE_THRESHOLD", "the detection's edge threshold, above 0 (default 10)"},
    {"MAX_FEATURES",
     "keep the N key points with the strongest response, ties to the earlier (default 0: "
     "all); with any of these three set, a GPU build runs slot 0 on the CPU engine"},
};

}  // namespace

// The variant arrives as a run-time flag and selects only the summary; both variants list the same
// keys, so a row that differs for GPU builds must say so itself.
int worker_args(int argc, char** argv, bool gpu_build) {
  // worker.cc is built once per variant, this file once for all of them.
  const char* summary =
      gpu_build ? "Runs a compute node: takes extraction jobs from its masters over UDP and runs\n"
                  "the GPU engine on slot 0 and the CPU engine on the other four slots."
                : "Runs a compute node: takes extraction jobs from its masters over UDP and runs\n"
                  "the CPU engine on four compute slots.";
  // The row count is derived from the array's size, 17 at present, so added rows are counted
  // automatically.
  const daemon_help_t help{"worker",     summary,     "worker.conf",
                           "worker.log", kWorkerKeys, sizeof kWorkerKeys / sizeof kWorkerKeys[0]};
  return daemon_args(argc, argv, help, std::cout, std::cerr);
}
