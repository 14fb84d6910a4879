// The codec module: the table of codecs.h over the linked-in decoder
// (decode.cc) and feature file writers (tools/keys/features.cc). Everything
// but the table's function is hidden, so the module's copies of the shared
// code never stand in for the program's.
#include "common/version.h"
#include "tools/keys/features.h"
#include "tools/prepare/codecs.h"

namespace {

void* h5_new() { return new features::h5_file; }
void h5_delete(void* f) { delete static_cast<features::h5_file*>(f); }
bool h5_open(void* f, const std::string& path, std::string& error) {
  return static_cast<features::h5_file*>(f)->open(path, error);
}
bool h5_add(void* f, const std::string& name, const std::vector<siftkeys::Keypoint>& keys,
            std::string& error) {
  return static_cast<features::h5_file*>(f)->add(name, keys, error);
}
bool h5_commit(void* f, std::string& error) {
  return static_cast<features::h5_file*>(f)->commit(error);
}

const codecs::table kTable = {SIFT_VERSION,
                              prepare::detail::decode_bytes,
                              prepare::detail::decode_file,
                              prepare::start_decoder,
                              prepare::encode_png,
                              prepare::resize_grey,
                              features::npz_archive,
                              features::group_name,
                              h5_new,
                              h5_delete,
                              h5_open,
                              h5_add,
                              h5_commit};

}  // namespace

extern "C" __attribute__((visibility("default"))) const codecs::table* sift_codecs_table() {
  return &kTable;
}
