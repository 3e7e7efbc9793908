// The directory walk. Each level reads its directory once into the shared
// chain of entry blocks (behind its ancestors' entries), closes it, scans
// its files, then walks its subdirectories, each with its share of the
// level's progress range; on the way out it gives back its entries and
// closes its tree level. Levels are heap records driven by one loop, and
// the walk's one canonical-name area is on the heap too, so the depth of a
// tree never reaches the stack.
#include "daemon/scan/walk/directory_walk.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "daemon/scan/walk/buffer_template.h"
#include "daemon/scan/walk/wildcard.h"
#include "platform/lasterr.h"
#include "platform/qor_path.h"

namespace {

constexpr size_t kResolveAreaSize = 32768;
constexpr u32 kProgressSpan = 100000000;
constexpr u32 kProgressUnit = 1000000;
constexpr u32 kDirectoryWeight = 15;
constexpr u32 kStatFailed = 0xFFFFFFFF;

DirectoryWalkEntryBlock *block_new(char *resolve_area) {
  auto *block = static_cast<DirectoryWalkEntryBlock *>(malloc(sizeof(DirectoryWalkEntryBlock)));
  if (!block) return nullptr;
  block->used = 0;
  block->next = nullptr;
  block->resolve_area = resolve_area;
  return block;
}

void blocks_free_after(DirectoryWalkEntryBlock *block) {
  DirectoryWalkEntryBlock *next = block->next;
  block->next = nullptr;
  while (next) {
    DirectoryWalkEntryBlock *after = next->next;
    free(next);
    next = after;
  }
}

// Replaces the text of path by its canonical name; unchanged when it has
// none.
void resolve(CBufferTemplate<char> *path, char *area) {
  if (area && qor_realpath(path->Text(), nullptr, area, kResolveAreaSize) == 0) path->Assign(area);
}

void report(DirectoryWalk *walk, u32 value) {
  const i32 progress = static_cast<i32>(value);
  if (walk->progress && progress != walk->last_progress) {
    walk->progress(walk, progress);
    walk->last_progress = progress;
  }
}

bool cancelled(DirectoryWalk *walk) { return walk->cancel && walk->cancel(walk); }

// Appends one entry behind *tail, linking a new block when it does not fit;
// false when out of memory or the name cannot fit any block.
bool record(DirectoryWalkEntryBlock **tail, u8 type, const char *name) {
  const size_t length = strlen(name);
  if (length + 2 > kWalkEntryBlockData) return false;
  DirectoryWalkEntryBlock *block = *tail;
  if (length + 2 > kWalkEntryBlockData - block->used) {
    DirectoryWalkEntryBlock *next = block_new(block->resolve_area);
    if (!next) return false;
    block->next = next;
    block = *tail = next;
  }
  char *at = block->data + block->used;
  at[0] = static_cast<char>(type);
  memcpy(at + 1, name, length + 1);
  block->used += static_cast<u32>(length + 2);
  return true;
}

struct Entry {
  u8 type;
  const char *name;
};

// Reads the level's entries in order, one block after another.
class EntryCursor {
 public:
  EntryCursor(DirectoryWalkEntryBlock *block, u32 offset) : block_(block), offset_(offset) {}
  Entry Next() {
    if (offset_ >= block_->used) {
      block_ = block_->next;
      offset_ = 0;
    }
    const char *at = block_->data + offset_;
    const Entry entry{static_cast<u8>(at[0]), at + 1};
    offset_ += static_cast<u32>(strlen(entry.name) + 2);
    return entry;
  }

 private:
  DirectoryWalkEntryBlock *block_;
  u32 offset_;
};

// What one level keeps while its subdirectories are walked. It lives on
// the heap, so each level of a deep tree costs the stack little; at its
// end it gives back its entries, then closes its tree level.
struct Level {
  Level(DirectoryWalk *w, struct_directory_tree *t, Level *above)
      : walk(w), tree(t), parent(above) {}
  ~Level() {
    if (entries_from) {
      blocks_free_after(entries_from);
      entries_from->used = begin;
    }
    if (open) DirectoryTreeCloseLastLevel(tree);
  }
  Level(const Level &) = delete;
  Level &operator=(const Level &) = delete;

  DirectoryWalk *walk;
  struct_directory_tree *tree;
  Level *parent;  // none for the level the walk began with
  const char *display_path = nullptr;  // held by the parent's entry buffer or the caller
  u32 base = 0;
  u32 span = 0;
  DirectoryWalkEntryBlock *entries_from = nullptr;  // where the level's entries begin
  u32 begin = 0;
  DirectoryWalkEntryBlock *tail = nullptr;  // where they end
  u32 type = 0;
  bool open = false;
  bool first = false;
  u32 files = 0;
  u32 directories = 0;
  u32 entries = 0;
  // The second pass.
  EntryCursor cursor{nullptr, 0};
  u32 visited = 0;
  u32 running = 0;
  u32 directory_share = 0;
  bool stopped = false;
  bool result = false;
  CBufferTemplate<char> own;  // the path that is read
  CBufferTemplate<char> entry_display;
  CBufferTemplate<char> entry_path;
};

// Reads the level's directory into the chain. False when an entry could
// not be recorded; a cancel stops the reading.
bool read_entries(Level *level) {
  DirectoryWalk *walk = level->walk;
  qor_dir *dir = qor_dir_open(level->own.Text());
  if (!dir) return true;
  bool ok = true;
  char *name = nullptr;
  qor_file_info info;
  // The entry's status is taken from its path in the level's reused
  // buffer, which costs no allocation per entry.
  while (qor_dir_read(dir, &name, nullptr) == 0) {
    if (cancelled(walk)) break;
    if (!level->entry_path.AssignPath(level->own.Text(), name)) {
      ok = false;
      break;
    }
    if (qor_stat(level->entry_path.Text(), -1, &info) != 0 || info.flags == kStatFailed) continue;
    if (walk->exclude_masks && WildcardMatchList(name, walk->exclude_masks, '|')) continue;
    const bool link = info.flags & QOR_FILE_SYMLINK;
    if ((walk->flags & kDirectoryWalkSkipLinks) && link) continue;
    const bool directory = info.flags & QOR_FILE_DIRECTORY;
    const bool file = !directory && (info.flags & QOR_FILE_REGULAR);
    if ((directory && !level->open) || (file && !level->first) || (!directory && !file)) continue;
    if (walk->filter && walk->filter(walk, level->entry_path.Text(), file)) continue;
    const u8 type = static_cast<u8>((directory ? kWalkEntryDirectory : kWalkEntryFile) |
                                    (link ? kWalkEntryThroughLink : 0));
    if (!record(&level->tail, type, name)) {
      ok = false;
      break;
    }
    (directory ? level->directories : level->files)++;
  }
  qor_dir_close(dir);
  return ok;
}

// Where a level stands when it hands control back to the walk's loop.
enum class Step { kEnded, kDescend };

// Steps 1 to 10 of a level: its own path, the tree, reading its entries
// and scanning its files. kDescend when its subdirectories are to be
// walked; otherwise level->result holds the outcome.
Step begin_level(Level *level, const char *display_path, const char *path,
                 DirectoryWalkEntryBlock *block, u32 base, u32 span) {
  DirectoryWalk *walk = level->walk;
  char *area = block->resolve_area;
  level->display_path = display_path;
  level->base = base;
  level->span = span;
  level->result = false;
  if (!level->own.Assign(path)) return Step::kEnded;
  const bool is_directory =
      qor_path_get_type(path, nullptr, &level->type) == 0 && (level->type & QOR_FILE_DIRECTORY);
  if (is_directory && (level->type & QOR_FILE_SYMLINK)) resolve(&level->own, area);
  level->result = true;
  if (walk->filter && walk->filter(walk, level->own.Text(), !is_directory)) return Step::kEnded;
  if (is_directory) {
    if (DirectoryTreeOpenLevel(level->tree, level->own.Text(), false, &level->open,
                               &level->first) != 0) {
      level->result = false;
      return Step::kEnded;
    }
    if (!level->open && !level->first) return Step::kEnded;
  }
  level->entries_from = level->tail = block;
  level->begin = block->used;

  if (walk->enter) walk->enter(walk, display_path);
  level->result = false;
  if (!read_entries(level)) return Step::kEnded;
  level->entries = level->files + level->directories;
  level->result = true;
  if (level->entries == 0) return Step::kEnded;
  level->result = false;
  if (cancelled(walk)) return Step::kEnded;

  const u32 weight = kDirectoryWeight * level->directories + level->files;
  const u32 share = span / weight;
  level->directory_share = kDirectoryWeight * span / weight;

  EntryCursor cursor(block, level->begin);
  u32 done = 0;
  for (u32 i = 0; i < level->entries; i++) {
    if (cancelled(walk)) break;
    const Entry entry = cursor.Next();
    if (!level->entry_display.AssignPath(display_path, entry.name) ||
        !level->entry_path.AssignPath(level->own.Text(), entry.name)) {
      return Step::kEnded;
    }
    bool scanned = true;
    if (entry.type & kWalkEntryDirectory) {
      if (walk->scan) {
        scanned = walk->scan(walk, level->entry_path.Text(), level->entry_display.Text(), true);
      }
    } else {
      if (entry.type & kWalkEntryThroughLink) resolve(&level->entry_path, area);
      if (walk->scan && DirectoryTreeCheckFile(level->tree, level->entry_path.Text())) {
        scanned = walk->scan(walk, level->entry_path.Text(), level->entry_display.Text(), false);
      }
    }
    if (scanned) report(walk, (base + ++done * share) / kProgressUnit);
  }
  if (cancelled(walk)) return Step::kEnded;
  level->result = true;
  if (!(walk->flags & kDirectoryWalkRecurse)) return Step::kEnded;
  level->running = base + level->files * share;
  level->cursor = EntryCursor(block, level->begin);
  level->visited = 0;
  return Step::kDescend;
}

// The second pass: kDescend with the next subdirectory's paths in the
// level's entry buffers, or kEnded with the level's outcome.
Step next_subdirectory(Level *level) {
  DirectoryWalk *walk = level->walk;
  while (!level->stopped && level->visited < level->entries) {
    const Entry entry = level->cursor.Next();
    level->visited++;
    if (!(entry.type & kWalkEntryDirectory)) continue;
    if (cancelled(walk)) break;
    if (!level->entry_display.AssignPath(level->display_path, entry.name) ||
        !level->entry_path.AssignPath(level->own.Text(), entry.name)) {
      level->result = false;
      return Step::kEnded;
    }
    if (entry.type & kWalkEntryThroughLink) {
      resolve(&level->entry_path, level->entries_from->resolve_area);
    }
    return Step::kDescend;
  }
  level->result = false;
  if (cancelled(walk)) return Step::kEnded;
  report(walk, (level->base + level->span) / kProgressUnit);
  level->result = true;
  return Step::kEnded;
}

// A subdirectory's walk ended: a failed one ends the pass.
void subdirectory_ended(Level *level, bool result) {
  if (!result) {
    level->stopped = true;
    return;
  }
  level->running += level->directory_share;
  report(level->walk, level->running / kProgressUnit);
}

// Walks a level and everything below it in a loop over heap-held levels,
// so the depth of the tree does not reach the stack.
bool walk_level(DirectoryWalk *walk, const char *display_path, const char *path,
                DirectoryWalkEntryBlock *block, u32 base, u32 span, struct_directory_tree *tree) {
  Level *level = new (std::nothrow) Level(walk, tree, nullptr);
  if (!level) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return false;
  }
  Step step = begin_level(level, display_path, path, block, base, span);
  for (;;) {
    if (step == Step::kDescend) step = next_subdirectory(level);
    if (step == Step::kDescend) {
      Level *child = new (std::nothrow) Level(walk, tree, level);
      if (!child) {
        qor_lasterr_set_code(QOR_E_NOMEM);
        subdirectory_ended(level, false);
        continue;
      }
      if (begin_level(child, level->entry_display.Text(), level->entry_path.Text(), level->tail,
                      level->running, level->directory_share) == Step::kDescend) {
        level = child;
        continue;
      }
      const bool result = child->result;
      delete child;
      subdirectory_ended(level, result);
      continue;
    }
    const bool result = level->result;
    Level *parent = level->parent;
    delete level;
    if (!parent) return result;
    level = parent;
    subdirectory_ended(level, result);
    step = Step::kDescend;
  }
}

// Cuts trailing separators while more than one character remains.
void strip_separators(CBufferTemplate<char> *path) {
  u32 length = path->Length();
  while (length > 1 && path->Text()[length - 1] == qor_osdata.path_separator) length--;
  path->Truncate(length);
}

// Walks a directory target; *tree_made false when its tree could not be made.
bool walk_directory(DirectoryWalk *walk, const char *canonical, bool *tree_made) {
  CBufferTemplate<char> given;
  CBufferTemplate<char> resolved;
  if (!given.Assign(walk->path) || !resolved.Assign(canonical)) return false;
  strip_separators(&given);
  strip_separators(&resolved);
  if (walk->scan) walk->scan(walk, resolved.Text(), given.Text(), true);
  struct_directory_tree *tree = DirectoryTreeNew("/", walk->depth_limit, nullptr, 0);
  if (!tree) {
    *tree_made = false;
    return false;
  }
  const bool result =
      DirectoryWalkLevel(walk, given.Text(), resolved.Text(), nullptr, 0, kProgressSpan, tree);
  DirectoryTreeFree(tree);
  return result;
}

}  // namespace

bool DirectoryWalkLevel(DirectoryWalk *walk, const char *display_path, const char *path,
                        DirectoryWalkEntryBlock *block, u32 base, u32 span,
                        struct_directory_tree *tree) {
  if (!walk || !display_path || !path || !tree) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return false;
  }
  if (block) return walk_level(walk, display_path, path, block, base, span, tree);
  char *area = static_cast<char *>(malloc(kResolveAreaSize));
  DirectoryWalkEntryBlock *first = area ? block_new(area) : nullptr;
  if (!first) {
    free(area);
    qor_lasterr_set_code(QOR_E_NOMEM);
    return false;
  }
  const bool result = walk_level(walk, display_path, path, first, base, span, tree);
  blocks_free_after(first);
  free(first);
  free(area);
  return result;
}

bool DirectoryWalkRun(DirectoryWalk *walk) {
  if (!walk || !walk->path || walk->path[0] == 0) return false;
  if (walk->include_masks && walk->include_masks[0] == 0) walk->include_masks = nullptr;
  if (walk->exclude_masks && walk->exclude_masks[0] == 0) walk->exclude_masks = nullptr;
  walk->last_progress = -1;
  char *area = static_cast<char *>(malloc(kResolveAreaSize));
  if (!area) return false;
  if (qor_realpath(walk->path, nullptr, area, kResolveAreaSize) != 0) {
    qor_path_copy(walk->path, nullptr, area, kResolveAreaSize);
  }
  u32 type = 0;
  const bool typed = qor_path_get_type(walk->path, nullptr, &type) == 0;
  bool result = false;
  if (!typed || (!(type & QOR_FILE_DIRECTORY) && (type & QOR_FILE_REGULAR))) {
    free(area);
    result = walk->scan && walk->scan(walk, walk->path, walk->path, false);
  } else if (type & QOR_FILE_DIRECTORY) {
    bool tree_made = true;
    result = walk_directory(walk, area, &tree_made);
    free(area);
    if (!tree_made) return false;
  } else {
    free(area);
  }
  if (walk->progress) walk->progress(walk, -1);
  return result;
}
