// The leak checker's suppressions for the test binaries that load the media libraries: each
// names a library whose own allocation outlives its use, never a release of ours. Linked as a
// source of each such binary (the checker looks the function up in the program itself).
//
// Debian's libx265 3.5 keeps 1168 bytes of every encoder it opens after the encoder is closed.
//
// GLib keeps its quark names in a table of 2048 entries at first; once GStreamer's plugins have
// registered past that, it moves to a larger one and never frees the first (16 KB, allocated
// while GLib loads). The sanitizer sees that block only as g_malloc called from GLib, so the
// suppression names the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libglib-2.0.so\n"; }
