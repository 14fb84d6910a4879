// depot: the cluster's file server. Serves stored files over TCP (read
// module), stores files sent to it (write module) and cuts images into
// tiles on request over UDP (partition service). Runs until its read module
// fails to set up, a service thread cannot start, or it is killed.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <ios>

#include "common/daemon_args.h"
#include "common/log.h"
#include "depot/args.h"
#include "depot/conf.h"
#include "depot/partition_service.h"
#include "depot/protocol.h"
#include "depot/read_service.h"
#include "depot/write_service.h"

namespace {
// Starts one service thread; a failure ends the depot.
pthread_t start_service(void* (*body)(void*), const char* what) {
  pthread_t tid{};
  int rc = pthread_create(&tid, nullptr, body, nullptr);
  if (rc != 0) {
    log(std::string("Could not creat ") + what + " thread: " + error_text(rc), olog);
    end_depot(1);
  }
  return tid;
}
}  // namespace

int main(int argc, char** argv) {
  if (int status = depot_args(argc, argv); status != kDaemonStart) return status;
  olog.open("depot.log", std::ios::out | std::ios::app | std::ios::binary);
  log("Depot Started.", olog);
  conf_reader("depot.conf");

  // Files that a killed depot was still receiving are never completed.
  for (const char* prefix : {img_dir, key_dir}) {
    if (prefix == key_dir && std::strcmp(img_dir, key_dir) == 0) break;
    int removed = remove_temp_files(prefix);
    if (removed > 0)
      log("Temporary files removed from " +
              (prefix[0] != '\0' ? std::string(prefix) : std::string("the working directory")) +
              ": " + std::to_string(removed),
          olog);
  }

  // A peer that drops its connection fails only its own transfer.
  signal(SIGPIPE, SIG_IGN);

  pthread_t reader = start_service(s_read, "read");
  start_service(s_write, "write");
  start_service(partitionare_service, "partitionare_service");

  pthread_join(reader, nullptr);
  end_depot(0);
}
