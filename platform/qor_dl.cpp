// Loading shared libraries by name, with a search of the usual library
// directories when the system loader does not find the name.
#include "platform/qor_dl.h"

#include <dlfcn.h>
#include <glob.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"

namespace {

const char *const kLibraryDirs[] = {
    "/lib",
    "/usr/lib",
    "/usr/local/lib",
    "/usr/lib32",
    "/lib64",
    "/usr/lib64",
    "/lib/x86_64-linux-gnu",
    "/lib/i386-linux-gnu",
    "/usr/lib/x86_64-linux-gnu",
    "/usr/lib/i386-linux-gnu",
};

// The file name to load: name itself when it ends in ".so" or holds ".so.",
// else name with ".so" appended. False when that does not fit.
bool library_file_name(const char *name, char *out, size_t size) {
  const char *dot = strrchr(name, '.');
  bool has_suffix = (dot && strcmp(dot + 1, "so") == 0) || strstr(name, ".so.");
  int len = has_suffix ? snprintf(out, size, "%s", name) : snprintf(out, size, "%s.so", name);
  return len >= 0 && static_cast<size_t>(len) < size;
}

// Whether a found file's last component is exactly the library's file name,
// or that name followed by ".<version>" of digits and dots.
bool is_version_of(const char *found, const char *file_name) {
  const char *base = strrchr(found, '/');
  base = base ? base + 1 : found;
  const char *wanted = strrchr(file_name, '/');
  wanted = wanted ? wanted + 1 : file_name;
  size_t n = strlen(wanted);
  if (strncmp(base, wanted, n) != 0) return false;
  const char *rest = base + n;
  if (*rest == '\0') return true;
  if (rest[0] != '.' || rest[1] < '0' || rest[1] > '9') return false;
  for (const char *p = rest + 1; *p; ++p)
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  return true;
}

// Tries the matching files of every directory, sorted within each.
void *search_library_dirs(const char *name, const char *file_name) {
  for (const char *dir : kLibraryDirs) {
    char pattern[128];
    int len = snprintf(pattern, sizeof pattern, "%s/%s*", dir, name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof pattern) continue;
    glob_t found;
    if (glob(pattern, 0, nullptr, &found) != 0) {
      globfree(&found);
      continue;
    }
    void *handle = nullptr;
    for (size_t i = 0; i < found.gl_pathc && !handle; ++i)
      if (is_version_of(found.gl_pathv[i], file_name))
        handle = dlopen(found.gl_pathv[i], RTLD_LAZY);
    globfree(&found);
    if (handle) return handle;
  }
  return nullptr;
}

}  // namespace

void *qor_dl_open(const char *name, int flags) {
  if (flags != 0) abort();
  if (!name) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  char file_name[1024];
  void *handle = nullptr;
  if (library_file_name(name, file_name, sizeof file_name)) {
    handle = dlopen(file_name, RTLD_LAZY);
    if (!handle && name[0] != '/') handle = search_library_dirs(name, file_name);
  }
  if (!handle) qor_lasterr_set_code(QOR_E_DLOPEN);
  return handle;
}

void *qor_dl_sym(void *handle, const char *symbol) {
  if (!handle || !symbol) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  return dlsym(handle, symbol);
}

void qor_dl_close(void *handle) {
  if (!handle) return;
  if (dlclose(handle) != 0) {
    const char *why = dlerror();
    fprintf(stderr, "Problem %s: ", why ? why : "is not known");
    abort();
  }
}
