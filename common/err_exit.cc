// Failure policy of the depot: report and end the process with status 1.
#include <cstdlib>

#include "common/err.h"

void err_print(std::string message) {
  err_write(message);
  std::exit(1);
}
