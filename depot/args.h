// The depot's command line: -C DIR, --help (with every key of depot.conf)
// and --version; see common/daemon_args.h.
#pragma once

// Returns kDaemonStart when the depot is to start, else its exit status.
int depot_args(int argc, char** argv);
