// ThreadSanitizer suppressions for programs that decode with libvips.
//
// libvips and GLib are not instrumented and synchronise their worker
// threads with futex-based locks that ThreadSanitizer does not see, so
// every hand-over inside a decode looks like a race, also where the codec
// libraries libvips drives (PNG, JPEG, TIFF, WebP, zlib) free on one thread
// what they allocated on another. Reports with a frame in those libraries
// are suppressed; races in our own code are still reported. Compiled into
// each program and test that links the preparation library, in
// ThreadSanitizer builds only.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libvips.so\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libpng16.so\n"
         "race:libjpeg.so\n"
         "race:libtiff.so\n"
         "race:libwebp.so\n"
         "race:libwebpdemux.so\n"
         "race:libwebpmux.so\n"
         "race:libsharpyuv.so\n"
         "race:libz.so\n"
         "called_from_lib:libvips.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n";
}
