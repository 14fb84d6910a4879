// The worker's command line: -C DIR, --help (with every key of worker.conf)
// and --version; see common/daemon_args.h.
#pragma once

// Returns kDaemonStart when the worker is to start, else its exit status.
// `gpu_build`: the program is a GPU build (its help says what slot 0 runs).
int worker_args(int argc, char** argv, bool gpu_build);
