// Growable, null-terminated argument vectors for starting programs with
// execv, and the texts of a detection list packed for a scan reply.
#pragma once

#include "platform/buffer.h"
#include "platform/types.h"

// The strings are the caller's: the vector stores their pointers only.
struct ArgvList {
  u32 capacity;  // entries
  u32 count;     // entries in use, the terminating null included once added
  char **items;
};

// A vector with room for 64 entries.
ArgvList *argv_new();
// Appends arg; after argv_finish it takes the place of the terminating null,
// and the vector needs finishing again.
void argv_add(ArgvList *argv, const char *arg);
// Terminates the vector (once; finishing twice adds nothing) and returns
// its items, ready for execv.
char **argv_finish(ArgvList *argv);
// Frees the vector, not the strings; none is ignored.
void argv_free(ArgvList *argv);

// An engine detection list as the scan layer provides it.
class DetectionListView {
 public:
  virtual ~DetectionListView() = default;
  virtual int Count() const = 0;
  // The four texts of entry index, in their order.
  virtual void Texts(int index, const char *texts[4]) const = 0;
};

// The four texts of every entry in order, each with its NUL; an empty
// buffer for no entries. A missing text is taken as empty.
buffer *detections_to_strings(const DetectionListView &detections);
