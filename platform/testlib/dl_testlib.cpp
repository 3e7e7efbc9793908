// A tiny shared library for the library-loading tests. It holds no
// globals, so copies of it can be loaded side by side.
extern "C" int qor_dl_test_answer() { return 42; }
