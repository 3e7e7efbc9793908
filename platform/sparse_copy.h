// Copying the bytes of one open file into another so that the copy costs
// what the source holds: only its data ranges are read and written, and
// its holes stay holes. Depends on nothing but the C library, so that the
// engine companions can compile it in.
#pragma once

#include <sys/types.h>

enum class SparseCopyFailure {
  kNone,
  kRead,   // reading the source (or finding its data) failed
  kWrite,  // writing or sizing the copy failed
};

struct SparseCopyResult {
  SparseCopyFailure failure;
  int error;  // errno of the failure; 0 without one
};

// Copies the bytes of in from offset from up to its size as the copy starts
// into out at offset to, reading with pread and writing with pwrite, so
// that neither descriptor's position moves. The copy ends at to plus that
// many bytes, ranges the source does not hold left as holes. Stops at the
// first failed read or write; a source that shrinks ends the copy where its
// data ends.
SparseCopyResult sparse_copy(int in, off_t from, int out, off_t to);
