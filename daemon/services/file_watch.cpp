// The file watcher over inotify. Every kernel watch is one-shot and renewed
// after its event, which also moves it to the path that now exists: a
// watch on an ancestor moves down when the path appears and back up when
// it goes. Entries whose paths lead to one inode share its kernel watch
// (masks added together), so an event is handled for every entry that
// holds its descriptor, and a kernel watch is removed only by its last
// holder.
#include "daemon/services/file_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/list.h"
#include "platform/qor_sync.h"
#include "platform/types.h"

namespace {

constexpr size_t kPathField = 4095;  // 4094 characters and the terminator
// Link-target watches of link-target watches; bounds link loops.
constexpr int kMaxLinkDepth = 8;
constexpr u32 kStopCommand = 1;
constexpr u32 kPauseCommand = 2;
constexpr size_t kEventBuffer = 1024;

struct watch_entry {
  int id;
  char requested[kPathField];
  char watched[kPathField];  // the requested path or its nearest watchable ancestor
  u32 mask;
  file_watch_callback callback;
  void *user;
  int wd;       // -1 when none
  bool exists;  // the requested path was watched when last reported
  int link_depth;
  watch_entry *link_watch;  // the link-target watch made for this entry
  watch_entry *link_of;     // the entry whose link target this one watches
};

u32 mask_for(int interest) {
  u32 mask = IN_ONESHOT;
  if (interest & FILE_WATCH_CREATED) mask |= IN_CREATE;
  if (interest & FILE_WATCH_CHANGED) mask |= IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
  if (interest & FILE_WATCH_GONE) {
    mask |= IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
  }
  return mask;
}

// Joins directory and name into out; false when it would not fit the field.
bool join(const char *directory, size_t directory_length, const char *name, char *out) {
  const size_t name_length = strlen(name);
  if (directory_length + 1 + name_length >= kPathField) return false;
  memcpy(out, directory, directory_length);
  out[directory_length] = '/';
  memcpy(out + directory_length + 1, name, name_length + 1);
  return true;
}

// Relative paths are joined to the working directory, not resolved, so a
// missing path or a link in it stays what the caller named.
bool make_absolute(const char *path, char *out) {
  if (path[0] == '/') {
    const size_t length = strlen(path);
    if (length >= kPathField) return false;
    memcpy(out, path, length + 1);
    return true;
  }
  char cwd[kPathField];
  if (!getcwd(cwd, sizeof cwd)) return false;
  return join(cwd, strlen(cwd), path, out);
}

bool is_symlink(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The absolute path a link points to (relative targets against the link's
// directory); false when it cannot be read or does not fit.
bool link_target(const char *link, char *out) {
  char target[kPathField];
  const ssize_t n = readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  target[n] = '\0';
  if (target[0] == '/') {
    memcpy(out, target, static_cast<size_t>(n) + 1);
    return true;
  }
  const char *slash = strrchr(link, '/');
  return join(link, static_cast<size_t>(slash - link), target, out);
}

[[noreturn]] void fail_loop() { abort(); }

}  // namespace

struct file_watcher {
  int inotify_fd = -1;
  int command_read = -1;
  int command_write = -1;
  int last_id = 1;
  struct_list *watches = nullptr;
  std::atomic<bool> running{false};
  _qor_lmutex_t_ *list_lock = nullptr;  // held while the watches are read or changed
  _qor_lmutex_t_ *gate_lock = nullptr;  // taken to change the list while the loop runs
  file_watch_miss_probe miss_probe = nullptr;
  void *miss_probe_user = nullptr;
};

namespace {

watch_entry *entry_of(list_item *item) { return static_cast<watch_entry *>(ListItemData(item)); }

watch_entry *find_entry(file_watcher *w, int id) {
  for (list_item *item = ListFirst(w->watches); item; item = ListNext(item)) {
    if (entry_of(item)->id == id) return entry_of(item);
  }
  return nullptr;
}

bool descriptor_shared(file_watcher *w, const watch_entry *e) {
  for (list_item *item = ListFirst(w->watches); item; item = ListNext(item)) {
    if (entry_of(item) != e && entry_of(item)->wd == e->wd) return true;
  }
  return false;
}

void release_kernel_watch(file_watcher *w, watch_entry *e) {
  if (e->wd >= 0 && !descriptor_shared(w, e)) inotify_rm_watch(w->inotify_fd, e->wd);
  e->wd = -1;
}

// Removes a kernel watch that no entry holds any more.
void release_descriptor(file_watcher *w, int wd) {
  if (wd < 0) return;
  for (list_item *item = ListFirst(w->watches); item; item = ListNext(item)) {
    if (entry_of(item)->wd == wd) return;
  }
  inotify_rm_watch(w->inotify_fd, wd);
}

void drop_entry(file_watcher *w, watch_entry *e) {
  if (e->link_watch) drop_entry(w, e->link_watch);
  release_kernel_watch(w, e);
  if (e->link_of) e->link_of->link_watch = nullptr;
  ListRemoveData(w->watches, e, 1);
}

watch_entry *new_entry(file_watcher *w, const char *path, u32 mask, file_watch_callback callback,
                       void *user, watch_entry *link_of) {
  auto *e = static_cast<watch_entry *>(calloc(1, sizeof(watch_entry)));
  if (!e) return nullptr;
  memcpy(e->requested, path, strlen(path) + 1);
  e->mask = mask;
  e->callback = callback;
  e->user = user;
  e->wd = -1;
  e->link_of = link_of;
  e->link_depth = link_of ? link_of->link_depth + 1 : 0;
  if (ListTryInsertAfter(w->watches, ListLast(w->watches), e) != 0) {
    free(e);
    return nullptr;
  }
  e->id = ++w->last_id;
  return e;
}

bool add_kernel_watch(file_watcher *w, watch_entry *e);

// Keeps e's link-target watch on the target of link, replacing one that
// follows another target.
void follow_link(file_watcher *w, watch_entry *e, const char *link) {
  char target[kPathField];
  if (!link_target(link, target)) return;
  if (e->link_watch) {
    if (strcmp(e->link_watch->requested, target) == 0) return;
    drop_entry(w, e->link_watch);
  }
  if (e->link_depth >= kMaxLinkDepth) return;
  watch_entry *child = new_entry(w, target, e->mask, e->callback, e->user, e);
  if (!child) return;
  e->link_watch = child;
  if (add_kernel_watch(w, child)) {
    child->exists = strcmp(child->watched, child->requested) == 0;
  } else {
    drop_entry(w, child);
  }
}

// Watches the requested path or, failing that, its nearest ancestor that
// can be watched, following the first missing link met on the way. The
// path may appear between the look that missed it and the ancestor's
// watch, which then never sees it made: once the ancestor is watched,
// looks go down again while the next level exists.
bool add_kernel_watch(file_watcher *w, watch_entry *e) {
  const size_t requested_length = strlen(e->requested);
  char path[kPathField];
  memcpy(path, e->requested, requested_length + 1);
  bool link_seen = false;
  int wd;
  for (;;) {
    wd = inotify_add_watch(w->inotify_fd, path, e->mask | IN_MASK_ADD);
    if (wd >= 0) break;
    if (w->miss_probe) w->miss_probe(path, w->miss_probe_user);
    if (!link_seen && is_symlink(path)) {
      link_seen = true;
      follow_link(w, e, path);
    }
    char *slash = strrchr(path, '/');
    if (!slash || (slash == path && path[1] == '\0')) return false;
    if (slash == path) {
      path[1] = '\0';
    } else {
      *slash = '\0';
    }
  }
  // path is a prefix of the requested path ending before one of its slashes.
  for (size_t length = strlen(path); length < requested_length;) {
    const char *next_slash = strchr(e->requested + length + 1, '/');
    const size_t next_length =
        next_slash ? static_cast<size_t>(next_slash - e->requested) : requested_length;
    memcpy(path, e->requested, next_length);
    path[next_length] = '\0';
    const int next_wd = inotify_add_watch(w->inotify_fd, path, e->mask | IN_MASK_ADD);
    if (next_wd < 0) {
      if (!link_seen && is_symlink(path)) {
        link_seen = true;
        follow_link(w, e, path);
      }
      path[length] = '\0';
      break;
    }
    // The ancestor's watch goes unless another entry, or e before this
    // renewal, holds it.
    if (next_wd != wd) release_descriptor(w, wd);
    wd = next_wd;
    length = next_length;
  }
  e->wd = wd;
  memcpy(e->watched, path, strlen(path) + 1);
  // A link-target watch is kept while its link does not resolve.
  const bool at_requested = strcmp(path, e->requested) == 0;
  if (!at_requested && !link_seen && e->link_watch) drop_entry(w, e->link_watch);
  return true;
}

// Renews the kernel watch of an entry after an event: one-shot watches are
// gone once they fired. The new watch is added before the old one goes, so
// that no event falls between them. A link-target watch renews the entries
// it follows first. An entry that cannot be watched any more is dropped.
void rearm(file_watcher *w, int id) {
  watch_entry *e = find_entry(w, id);
  if (!e) return;
  if (e->link_of) {
    rearm(w, e->link_of->id);
    e = find_entry(w, id);
    if (!e) return;
  }
  const int old_wd = e->wd;
  if (!add_kernel_watch(w, e)) {
    drop_entry(w, e);
    return;
  }
  if (e->wd != old_wd) release_descriptor(w, old_wd);
}

// Reports on the entry a caller added, after an event on it (direct) or on
// one of its link-target watches. Its own events report every change while
// its path exists and the change to missing; a link-target event reports
// only the path appearing or going.
void report(file_watcher *w, watch_entry *root, bool existed, bool direct) {
  const bool resolved = strcmp(root->watched, root->requested) == 0;
  if (!resolved) {
    root->exists = false;
    if (existed) root->callback(root->user);
    return;
  }
  if (root->link_watch) drop_entry(w, root->link_watch);
  root->exists = true;
  if (direct || !existed) root->callback(root->user);
}

void handle_event(file_watcher *w, int wd, u32 mask) {
  std::vector<int> ids;
  for (list_item *item = ListFirst(w->watches); item; item = ListNext(item)) {
    if (entry_of(item)->wd == wd) ids.push_back(entry_of(item)->id);
  }
  for (int id : ids) {
    watch_entry *e = find_entry(w, id);
    if (!e) continue;
    watch_entry *root = e;
    while (root->link_of) root = root->link_of;
    const int root_id = root->id;
    const bool existed = root->exists;
    const bool matches = (mask & e->mask & ~IN_ONESHOT) != 0;
    // The kernel dropped a watch still held: a renewal just after a one-shot
    // event can join that watch while it goes, and the events it would have
    // seen are lost. The renewal's look reports the path appearing or going.
    const bool dropped = (mask & IN_IGNORED) != 0;
    rearm(w, id);
    // The callback may change the list; nothing found before it is used after.
    root = find_entry(w, root_id);
    if (root && (matches || dropped)) report(w, root, existed, root_id == id && !dropped);
  }
}

void read_events(file_watcher *w) {
  alignas(inotify_event) char buffer[kEventBuffer];
  const ssize_t n = read(w->inotify_fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) fail_loop();
  const size_t length = static_cast<size_t>(n);
  size_t at = 0;
  while (length - at >= sizeof(inotify_event)) {
    inotify_event event;
    memcpy(&event, buffer + at, sizeof event);
    if (event.len > length - at - sizeof event) break;
    at += sizeof event + event.len;
    if (event.wd >= 0) handle_event(w, event.wd, event.mask);
  }
}

void send_command(file_watcher *w, u32 command) {
  for (;;) {
    const ssize_t n = write(w->command_write, &command, sizeof command);
    if (n == static_cast<ssize_t>(sizeof command)) return;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    fail_loop();
  }
}

// Takes the list lock, waking the loop so that it leaves the lock free.
void lock_for_change(file_watcher *w) {
  qor_lmutex_lock(w->gate_lock);
  if (w->running) send_command(w, kPauseCommand);
  qor_lmutex_lock(w->list_lock);
  qor_lmutex_unlock(w->gate_lock);
}

bool has_equal_entry(file_watcher *w, const char *path, u32 mask, file_watch_callback callback,
                     void *user) {
  for (list_item *item = ListFirst(w->watches); item; item = ListNext(item)) {
    const watch_entry *e = entry_of(item);
    if (!e->link_of && e->mask == mask && e->callback == callback && e->user == user &&
        strcmp(e->requested, path) == 0) {
      return true;
    }
  }
  return false;
}

void release_parts(file_watcher *w) {
  if (w->inotify_fd >= 0) close(w->inotify_fd);
  if (w->command_read >= 0) close(w->command_read);
  if (w->command_write >= 0) close(w->command_write);
  ListFree(w->watches);
  if (w->list_lock) qor_lmutex_destroy(w->list_lock);
  if (w->gate_lock) qor_lmutex_destroy(w->gate_lock);
  delete w;
}

}  // namespace

file_watcher *file_watcher_create() {
  auto *w = new (std::nothrow) file_watcher;
  if (!w) return nullptr;
  int pipe_fds[2];
  w->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    w->command_read = pipe_fds[0];
    w->command_write = pipe_fds[1];
  }
  w->watches = ListNew("watched files", free);
  w->list_lock = qor_lmutex_create();
  w->gate_lock = qor_lmutex_create();
  if (w->inotify_fd < 0 || w->command_read < 0 || !w->watches || !w->list_lock ||
      !w->gate_lock) {
    release_parts(w);
    return nullptr;
  }
  return w;
}

void file_watcher_destroy(file_watcher *watcher) {
  if (!watcher) return;
  for (list_item *item = ListFirst(watcher->watches); item; item = ListNext(item)) {
    if (entry_of(item)->wd >= 0) inotify_rm_watch(watcher->inotify_fd, entry_of(item)->wd);
  }
  release_parts(watcher);
}

int file_watcher_add(file_watcher *watcher, const char *path, int interest,
                     file_watch_callback callback, void *user) {
  if (!watcher || !path || !path[0] || !callback) return 0;
  char absolute[kPathField];
  if (!make_absolute(path, absolute)) return 0;
  const u32 mask = mask_for(interest);
  lock_for_change(watcher);
  int id = 0;
  if (!has_equal_entry(watcher, absolute, mask, callback, user)) {
    watch_entry *e = new_entry(watcher, absolute, mask, callback, user, nullptr);
    if (e && add_kernel_watch(watcher, e)) {
      e->exists = strcmp(e->watched, e->requested) == 0;
      id = e->id;
    } else if (e) {
      drop_entry(watcher, e);
    }
  }
  qor_lmutex_unlock(watcher->list_lock);
  return id;
}

void file_watcher_remove(file_watcher *watcher, int id) {
  if (!watcher) return;
  lock_for_change(watcher);
  if (watch_entry *e = find_entry(watcher, id)) drop_entry(watcher, e);
  qor_lmutex_unlock(watcher->list_lock);
}

void file_watcher_set_miss_probe(file_watcher *watcher, file_watch_miss_probe probe, void *user) {
  lock_for_change(watcher);
  watcher->miss_probe = probe;
  watcher->miss_probe_user = user;
  qor_lmutex_unlock(watcher->list_lock);
}

void file_watcher_run(file_watcher *watcher) {
  watcher->running = true;
  for (;;) {
    qor_lmutex_lock(watcher->gate_lock);
    qor_lmutex_unlock(watcher->gate_lock);
    pollfd fds[2] = {{watcher->command_read, POLLIN, 0}, {watcher->inotify_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail_loop();
    }
    if (fds[0].revents) {
      u32 command = 0;
      const ssize_t n = read(watcher->command_read, &command, sizeof command);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n != static_cast<ssize_t>(sizeof command)) fail_loop();
      if (command == kStopCommand) break;
      if (command != kPauseCommand) fail_loop();
      continue;
    }
    if (fds[1].revents) {
      qor_lmutex_lock(watcher->list_lock);
      read_events(watcher);
      qor_lmutex_unlock(watcher->list_lock);
    }
  }
  watcher->running = false;
}

void file_watcher_stop(file_watcher *watcher) {
  // Sent even before the loop starts, so that a stop cannot be lost.
  if (watcher) send_command(watcher, kStopCommand);
}
