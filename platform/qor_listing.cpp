// Listings: paths matching a pattern, and the named streams of a file as
// published in its "ntfs.streams.list" extended attribute.
#include <fcntl.h>
#include <glob.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/qor_file_internal.h"
#include "platform/qor_path.h"

namespace {

constexpr char kStreamsAttr[] = "ntfs.streams.list";
constexpr size_t kInitialNameRoom = 256;
constexpr size_t kCanonicalSize = 4096;

}  // namespace

struct qor_glob {
  glob_t result;
  bool globbed;     // result holds a glob; else single is the one entry
  char single[32];  // "/dev/fd/N"
  size_t next;
};

struct qor_stream_list {
  char *value;  // NUL-separated stream names
  size_t pos;
  size_t len;
  char *name;         // path ":" current stream name
  size_t prefix_len;  // path and colon
  size_t room;        // capacity left for the stream name
};

qor_glob *qor_glob_open(const char *pattern) {
  auto *listing = static_cast<qor_glob *>(calloc(1, sizeof(qor_glob)));
  if (!listing) return nullptr;
  const int fd = qor_devfd_number(pattern);
  if (fd >= 0) {
    snprintf(listing->single, sizeof listing->single, "/dev/fd/%i", fd);
    return listing;
  }
  if (glob(pattern, 0, nullptr, &listing->result) != 0) {
    globfree(&listing->result);
    free(listing);
    return nullptr;
  }
  listing->globbed = true;
  return listing;
}

int qor_glob_read(qor_glob *listing, char **name, qor_file_info *info) {
  const size_t count = listing->globbed ? listing->result.gl_pathc : 1;
  if (listing->next >= count) return -1;
  char *path = listing->globbed ? listing->result.gl_pathv[listing->next] : listing->single;
  ++listing->next;
  if (name) *name = qor_path_basename(path);
  if (info) qor_stat_keep_error(path, info);
  return 0;
}

int qor_glob_close(qor_glob *listing) {
  if (!listing) return 0;
  if (listing->globbed) globfree(&listing->result);
  free(listing);
  return 0;
}

qor_stream_list *qor_stream_list_from_value(const char *path, char *value, size_t len) {
  size_t path_len = strlen(path);
  while (path_len > 1 && path[path_len - 1] == qor_osdata.path_separator) --path_len;
  auto *list = static_cast<qor_stream_list *>(calloc(1, sizeof(qor_stream_list)));
  char *name = static_cast<char *>(malloc(path_len + 1 + kInitialNameRoom));
  if (!list || !name) {
    qor_fail_errno(ENOMEM);
    free(list);
    free(name);
    free(value);
    return nullptr;
  }
  memcpy(name, path, path_len);
  name[path_len] = ':';
  name[path_len + 1] = 0;
  list->value = value;
  list->len = len;
  list->name = name;
  list->prefix_len = path_len + 1;
  list->room = kInitialNameRoom;
  return list;
}

// The attribute is read from the open file, both times from the same one:
// the name is looked up once, and a name that is a link is listed under
// the name of the file it led to.
qor_stream_list *qor_stream_list_open(char *path, const param_list *) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool link = false;
  int fd = open(path, flags | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    link = true;
    fd = open(path, flags);
  }
  if (fd < 0) {
    qor_fail_errno();
    return nullptr;
  }
  char *value = nullptr;
  ssize_t len;
  for (;;) {
    len = fgetxattr(fd, kStreamsAttr, nullptr, 0);
    // A file system without the attribute has no named streams to list.
    if (len == 0 || (len < 0 && (errno == ENODATA || errno == ENOTSUP))) {
      free(value);
      close(fd);
      qor_lasterr_set_code(QOR_E_EOF);
      return nullptr;
    }
    if (len < 0) break;
    char *grown = static_cast<char *>(realloc(value, static_cast<size_t>(len)));
    if (!grown) break;
    value = grown;
    len = fgetxattr(fd, kStreamsAttr, value, static_cast<size_t>(len));
    if (len >= 0 || errno != ERANGE) break;
  }
  if (len < 0) {
    qor_fail_errno();
    free(value);
    close(fd);
    return nullptr;
  }
  char canonical[kCanonicalSize];
  if (link && qor_fd_realpath(fd, canonical, sizeof canonical) == 0) path = canonical;
  close(fd);
  return qor_stream_list_from_value(path, value, static_cast<size_t>(len));
}

int qor_stream_list_next(qor_stream_list *list, char **full_name, char **stream_name) {
  if (list->pos >= list->len) {
    qor_lasterr_set_code(QOR_E_EOF);
    return -1;
  }
  const char *start = list->value + list->pos;
  const size_t left = list->len - list->pos;
  const void *nul = memchr(start, 0, left);
  const size_t n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - start) : left;
  if (n >= list->room) {
    char *grown = static_cast<char *>(realloc(list->name, list->prefix_len + n + 1));
    if (!grown) return qor_fail_errno(ENOMEM);
    list->name = grown;
    list->room = n + 1;
  }
  memcpy(list->name + list->prefix_len, start, n);
  list->name[list->prefix_len + n] = 0;
  list->pos += n + 1;
  *full_name = list->name;
  *stream_name = list->name + list->prefix_len;
  return 0;
}

int qor_stream_list_close(qor_stream_list *list) {
  if (!list) return 0;
  free(list->value);
  free(list->name);
  free(list);
  return 0;
}
