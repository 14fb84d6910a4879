// Error reporter of the checked wrappers.
//
// err_print writes a line end, the message and a line end to standard error.
// What happens next is each program's failure policy, fixed at link time: the
// worker links err_return.cc (carry on with the failing result), the depot
// links err_exit.cc (exit with status 1). There is no runtime switch.
// Safe from any thread.
#pragma once

#include <string>

void err_print(std::string message);

// Shared by both policies: writes "\n<message>\n" to stderr, flushing.
void err_write(const std::string& message);
