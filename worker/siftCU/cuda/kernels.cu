// The kernels compiled as device code for the real runtime.
#include "worker/siftCU/kernels.cc"
