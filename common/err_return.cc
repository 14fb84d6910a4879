// Failure policy of the worker: report and let the caller go on.
#include "common/err.h"

void err_print(std::string message) { err_write(message); }
