// Answers about the running system and process from /proc, uname, iconv
// and the install tables.
#include "daemon/services/process_info.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/language_table.h"
#include "platform/lasterr.h"
#include "platform/proc_utils.h"
#include "platform/str.h"
#include "platform/strsubst.h"
#include "schema/settings_bounds.h"

namespace {

// Gathers facts about processes, the machine and the installation, and hands them out as plain C
// values. Texts from readlink_alloc() and proc_exe_path() and the buffer from read_install_file()
// belong to the caller, while utf16_converter_check() returns constant strings. The two steps of
// append_langid_variable() share one size argument: it brings in the capacity and takes back
// either the size needed or the final length.
constexpr int kNullArgument = 7013;
constexpr int kNoLanguageId = 7011;
constexpr int kBufferTooSmall = 18002;
constexpr int kInvalidArgument = 7010;

// The environment keeps a pointer to this, so it lives as long as the
// process. It holds every language name the settings take.
char language_env_value[kSettingsLocaleNameMax + 1];

bool machine_is_64bit() {
  utsname name;
  if (uname(&name) != 0) abort();
  return strstr(name.machine, "64") != nullptr;
}

bool converter_opens(const char *from) {
  const iconv_t cd = iconv_open("UTF-16LE", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

}  // namespace

char *readlink_alloc(const char *path) {
  size_t size = 128;
  char *buf = nullptr;
  while (true) {
    char *grown = static_cast<char *>(realloc(buf, size));
    if (!grown) {
      free(buf);
      exit_out_of_memory();
    }
    buf = grown;
    const ssize_t n = readlink(path, buf, size);
    if (n < 0) {
      free(buf);
      return nullptr;
    }
    // readlink() cuts a long target silently and adds no terminator, so a result counts as whole
    // only when at least one byte is left over after the terminator's place. With 128 bytes, a
    // target of 126 is accepted, while 127 might have been cut and is read again with 256.
    if (static_cast<size_t>(n) < size - 1) {
      buf[n] = '\0';
      return buf;
    }
    // Doubling beyond this point would wrap size round to a small number.
    if (size > SIZE_MAX / 2) {
      free(buf);
      return nullptr;
    }
    size *= 2;
  }
}

char *proc_exe_path(int pid) {
  if (pid == 0) return nullptr;
  // The longest int takes 11 characters, so the link name needs at most 22 bytes with its
  // terminator.
  char link[64];
  snprintf(link, sizeof link, "/proc/%i/exe", pid);
  return readlink_alloc(link);
}

int kernel_is_64bit() { return machine_is_64bit() ? 1 : 0; }

const char *utf16_converter_check() {
  // One source encoding that opens is enough; the locale's own character set is tried second.
  if (converter_opens("") || converter_opens(nl_langinfo(CODESET))) return nullptr;
  struct stat st;
  // This directory decides the kind of answer: without it the result is the path of a converter
  // file, with it a package name that depends on the machine's word size.
  if (stat("/etc/YaST2", &st) != 0) return "/usr/lib/gconv/UTF-16.so";
  return machine_is_64bit() ? "glibc-locale-32bit" : "glibc-locale";
}

void set_language_env(const char *lang, int reload, int overwrite) {
  if (!lang || !*lang) return;
  StrCopy(language_env_value, sizeof language_env_value, lang);
  setenv("LANGUAGE", language_env_value, overwrite);
  if (reload) {
    const install_dirs *dirs = install_dirs_get(1, nullptr);
    install_type_init(dirs ? dirs->slot[INSTALL_DIR_ELOCALE] : nullptr, nullptr, nullptr, 0);
  }
}

int append_langid_variable(char *text, unsigned *size, unsigned length) {
  if (!text || !size) return kNullArgument;
  char pair[128];
  const int pair_length =
      snprintf(pair, sizeof pair, "${LangID}=%d", static_cast<int>(LangGetLcid(current_language_entry())));
  if (pair_length <= 0) return kNoLanguageId;
  // The sum is made in 64 bits so that a length near UINT_MAX cannot wrap and pass the capacity
  // check. A text of 30 bytes with the pair "${LangID}=1033" of 14 needs 45.
  const u64 needed = static_cast<u64>(length) + static_cast<u64>(pair_length) + 1;
  if (needed > UINT_MAX) return kInvalidArgument;
  if (*size < needed) {
    *size = static_cast<unsigned>(needed);
    return kBufferTooSmall;
  }
  // Ends the text at length, dropping whatever follows it in the buffer. This must come after the
  // capacity check, which proves that the position lies inside.
  text[length] = '\0';
  StrReplaceVars(text, static_cast<size_t>(needed), pair);
  *size = static_cast<unsigned>(strlen(text));
  return 0;
}

buffer *read_install_file(const char *name) {
  char path[1024];
  // A name that would be cut is refused, since the shortened path could name another file.
  if (snprintf(path, sizeof path, "%s/%s", id_linux[INSTALL_DIR_ERSRC], name) >=
      static_cast<int>(sizeof path))
    return nullptr;
  struct stat st;
  if (stat(path, &st) != 0) return nullptr;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  // Descriptor 0 is treated as a failure too, but it is a real open file and has to be closed.
  if (fd <= 0) {
    if (fd == 0) close(fd);
    return nullptr;
  }
  buffer *content = BufferNew(static_cast<size_t>(st.st_size) + 1);
  // A failed read discards the buffer, so the caller gets null and not a partial file.
  if (content && BufferReadFd(content, fd, static_cast<size_t>(st.st_size)) < 0) {
    BufferFree(content);
    content = nullptr;
  }
  close(fd);
  return content;
}

unsigned daemon_lasterr_code() { return qor_lasterr_code(); }
