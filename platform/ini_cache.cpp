// The process-wide cache of parsed INI files, one object per path.
#include <cstring>

#include "platform/ini_file.h"
#include "platform/qor_osapi.h"
#include "platform/str.h"

namespace {

// Keeps parsed files in a linked list searched by path, so a file is parsed on first use and then
// served from memory. The lookup takes no lock itself: the caller holds it until done with the
// object, because removal deletes objects under that same lock.
struct CacheNode {
  IniFile *file;
  CacheNode *next;
};

QorOsApi::Mutex cache_lock;
CacheNode *cache_head = nullptr;

// The link that points at path's node, or at the list's end.
CacheNode **find_link(const char *path) {
  CacheNode **link = &cache_head;
  while (*link && StrICmp((*link)->file->GetPath(), path) != 0) link = &(*link)->next;
  return link;
}

}  // namespace

void IniFileCacheLock() { cache_lock.Lock(); }

void IniFileCacheUnlock() { cache_lock.Unlock(); }

IniFile *IniFileCacheGet(const char *path) {
  // An object blanks a path this long, so its node would never match and each call would add
  // another.
  if (!path || strlen(path) >= IniFile::kPathSize) return nullptr;
  CacheNode **link = find_link(path);
  if (*link) {
    IniFile *file = (*link)->file;
    // A file that could not be loaded earlier is tried again.
    if (!file->IsLoaded()) file->Load(nullptr);
    return file;
  }
  IniFile *file = IniFile::Open(path);
  *link = new CacheNode{file, nullptr};
  return file;
}

void IniFileCacheRemove(const char *path) {
  if (!path) return;
  IniFileCacheLock();
  CacheNode **link = find_link(path);
  if (CacheNode *node = *link) {
    *link = node->next;
    delete node->file;
    delete node;
  }
  IniFileCacheUnlock();
}

void IniFileCacheFreeAll() {
  IniFileCacheLock();
  while (CacheNode *node = cache_head) {
    cache_head = node->next;
    delete node->file;
    delete node;
  }
  IniFileCacheUnlock();
}
