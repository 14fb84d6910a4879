// ThreadSanitizer suppressions for programs that decode with libvips.
//
// libvips and GLib are not instrumented and synchronise their worker
// threads with futex-based locks that ThreadSanitizer does not see, so
// every hand-over inside a decode looks like a race. Reports with a frame
// in those libraries are suppressed; races in our own code are still
// reported. Compiled into each program and test that links the
// preparation library, in ThreadSanitizer builds only.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libvips.so\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "called_from_lib:libvips.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n";
}
