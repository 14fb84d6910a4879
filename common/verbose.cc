/*
 * Holds the one definition of the switch declared in the header.
 */
#include "common/verbose.h"

int verbose = 0;
