// User and group names of numeric ids, remembered for the life of the
// process. An id the system cannot resolve is named by its decimal number,
// so a lookup always yields a text; the system is asked once per id (two
// threads missing the same id at once may both ask, and the first answer
// stays).
#pragma once

#include <cstddef>

#include "platform/types.h"

struct btree;
struct qor_rwlock;

class Name {
 public:
  Name();
  Name(const Name &) = delete;
  Name &operator=(const Name &) = delete;
  virtual ~Name();

  // The cached name of id; valid for the life of the cache.
  const char *Get(u32 id);
  size_t CachedCount();

 protected:
  // Resolves id through the system, as a new heap text.
  virtual char *Lookup(u32 id) = 0;

 private:
  qor_rwlock *lock_;
  btree *cache_;
};

class PWName : public Name {
 protected:
  char *Lookup(u32 uid) override;
};

class GRName : public Name {
 protected:
  char *Lookup(u32 gid) override;
};

// The scanner's caches, created before it accepts clients; never trimmed.
extern Name *pwname;
extern Name *grname;

const char *name_get(Name *cache, u32 id);
// The leading decimal number of text (0 without one); none for no text.
const char *name_get_text(Name *cache, const char *id_text);
