/*
 * Describes the depot to the shared daemon_args (name, summary, file names and key table) and
 * hands its result back to main, which starts the services only on kDaemonStart.
 */
#include "depot/args.h"

#include <iostream>

#include "common/daemon_args.h"

namespace {

// These names must match the ones take_line in depot/conf.cc compares against; a key added there
// stays out of this table until it is listed here too.
const conf_key_help_t kDepotKeys[] = {
    {"read_service_port", "TCP port of the read service (the workers' FS_RPORT); 0: any"},
    {"write_service_port", "TCP port of the write service (the workers' FS_WPORT); 0: any"},
    {"P_PORT", "UDP port on which partition requests arrive"},
    {"PH_PORT", "UDP port on the requester to which partition replies go"},
    {"img_directory", "prefix of every image path; end a directory with /"},
    {"key_directory", "prefix of every key-file path; end a directory with /"},
};

const char kSummary[] =
    "Runs the cluster's file server: serves images to workers, stores the key files\n"
    "they send and cuts images into tiles on request.";

}  // namespace

int depot_args(int argc, char** argv) {
  const daemon_help_t help{"depot",     kSummary,   "depot.conf",
                           "depot.log", kDepotKeys, sizeof kDepotKeys / sizeof kDepotKeys[0]};
  return daemon_args(argc, argv, help, std::cout, std::cerr);
}
