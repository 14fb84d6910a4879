// The engine's host side compiled as device code for the real runtime.
#include "worker/siftCU/sift.cc"
