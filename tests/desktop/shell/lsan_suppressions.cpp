// Font discovery caches a few blocks for the life of the process; they are
// the system library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
