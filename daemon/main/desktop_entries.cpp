// Localised names in the installation's desktop menu entry files.
#include "daemon/main/desktop_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/event_log.h"
#include "platform/install_paths.h"
#include "platform/translate.h"

namespace {

// Adds translated name lines to the installation's desktop entry files. desktop_entries_localize
// picks the language row and pairs each path with a list of texts; desktop_file_localize copies a
// file into memory, adding lines after each key line, and replace_file swaps the result in. The
// lists are matched to the key lines by position only, so their order must follow the files. Any
// failure ends the process through _exit with status 1, leaving the files already replaced as they
// are.
constexpr u32 kOpenFailedEvent = 0x15100059;
constexpr u32 kTooFewTextsEvent = 0x15100014;
constexpr u32 kWriteFailedEvent = 0x1510005E;

const char kClean[] = "IDUS_SETUP_USER_CMENU_MENU_CLEAN_TC|${ProductName} - Clean";
const char kOptions[] = "IDUS_SETUP_USER_CMENU_MENU_OPTIONS_TC|${ProductName} - Other options";
const char kScan[] = "IDUS_SETUP_USER_CMENU_MENU_SCAN_TC|${ProductName} - Scan";
const char kQuarantine[] = "IDUS_SETUP_USER_CMENU_MENU_QUAR_TC|Quarantine files";
const char kSend[] = "IDUS_SETUP_USER_CMENU_MENU_SEND_TC|Submit samples to Zorv";

// The error number is a parameter because callers first close or unlink, and those calls may
// change errno.
[[noreturn]] void file_failed(u32 event_id, const char *path, int err) {
  EventLogArgErrno reason("Reason", err);
  EventLogArg file("File", path);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason, &file);
  _exit(1);
}

// The key of a line that gets translations, with its length; none else.
const char *line_key(const std::string &line, size_t *key_len) {
  for (const char *key : {"Name=", "X-KDE-Submenu="}) {
    const size_t n = strlen(key);
    // The match is at the start of the line and includes the equals sign, so "GenericName=" and an
    // already translated "Name[de]=" are not keys. The length handed back leaves that sign out: 4
    // for "Name=", so that "[locale]=" can follow the bare key.
    if (line.compare(0, n, key) == 0) {
      *key_len = n - 1;
      return key;
    }
  }
  return nullptr;
}

// Readers of the path see either the old file or the complete new one, because the content is
// written under another name and then renamed over it.
void replace_file(const char *path, const std::string &content, mode_t mode) {
  // The temporary file lies beside the target, since rename works only within one file system.
  const std::string temp = std::string(path) + ".XXXXXX";
  std::string name = temp;
  const int fd = mkstemp(name.data());
  if (fd < 0) file_failed(kWriteFailedEvent, path, errno);
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from the bytes done; an interrupted
  // call is repeated.
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      const int err = n < 0 ? errno : ENOSPC;
      close(fd);
      unlink(name.c_str());
      file_failed(kWriteFailedEvent, path, err);
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600, hence the fchmod. fsync comes before rename so that
  // the new name does not reach the disk ahead of its data.
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0 ||
      rename(name.c_str(), path) != 0) {
    const int err = errno;
    unlink(name.c_str());
    file_failed(kWriteFailedEvent, path, err);
  }
}

}  // namespace

void desktop_file_localize(const language_row *row, const char *path, const char *const *texts) {
  FILE *in = fopen(path, "re");
  if (!in) file_failed(kOpenFailedEvent, path, errno);
  struct stat st;
  if (fstat(fileno(in), &st) != 0) {
    const int err = errno;
    fclose(in);
    file_failed(kOpenFailedEvent, path, err);
  }
  std::string content;
  std::string line;
  char piece[1024];
  while (fgets(piece, sizeof piece, in)) {
    line += piece;
    // fgets gives at most 1023 characters, so a longer line arrives in pieces and is looked at
    // only when it is complete.
    if (line.back() != '\n' && !feof(in)) continue;
    content += line;
    size_t key_len = 0;
    if (const char *key = line_key(line, &key_len)) {
      // Fails before anything is written, so the file on disk is still unchanged.
      if (!*texts) {
        fclose(in);
        EventLogArg file("File", path);
        event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kTooFewTextsEvent, &file);
        _exit(1);
      }
      // A key line that ends the file without a newline gets one, or the first translation would
      // be joined to it.
      if (content.back() != '\n') content += '\n';
      // One text is used up per key line, not per locale: the inner loop repeats the same text.
      const char *text = translate_ids(*texts++);
      // Depends on rows of one LCID standing together in the table. It only walks forward, so rows
      // before the given one get no line; an empty code3 marks the table's end.
      for (const language_row *r = row; r->code3[0] && r->lcid == row->lcid; ++r)
        content += std::string(key, key_len) + "[" + LangGetLocale(r) + "]=" + text + "\n";
    }
    line.clear();
  }
  fclose(in);
  replace_file(path, content, st.st_mode & 07777);
}

void desktop_entries_localize() {
  const language_row *row = current_language_entry();
  if (strcmp(LangGetLocale(row), "en") == 0) return;
  install_dirs *dirs = install_dirs_get(0, nullptr);
  std::string root = dirs->slot[INSTALL_DIR_ESHARE];
  // Cuts the last path component to get the program root, as "/opt/x/share" becomes "/opt/x". The
  // directory must contain a slash.
  root.erase(root.rfind('/'));
  static const char *const kMenu[] = {
      "IDUS_APP_NAME_UNINSTALLER_TC|${ProductName} Uninstaller", nullptr};
  desktop_file_localize(row, (root + "/share/menu/zorv-zorvs_gil.desktop").c_str(), kMenu);
  // Each list gives the texts in the order of the file's key lines. The two options files differ
  // in their second entry: scan where clean is left out, clean where scan is left out.
  static const char *const kCleanTexts[] = {kClean, nullptr};
  static const char *const kNoCleanTexts[] = {kOptions, kScan, kQuarantine, kSend, nullptr};
  static const char *const kNoScanTexts[] = {kOptions, kClean, kQuarantine, kSend, nullptr};
  static const char *const kScanTexts[] = {kScan, nullptr};
  const struct {
    const char *name;
    const char *const *texts;
  } kinds[] = {{"clean", kCleanTexts},
               {"options_no_clean", kNoCleanTexts},
               {"options_no_scan", kNoScanTexts},
               {"scan", kScanTexts}};
  // Four kinds in two generations make eight files, the ninth being the menu entry above.
  for (const auto &kind : kinds) {
    for (int generation : {3, 4}) {
      const std::string path = root + "/lib/gui/zorv_qor32_antivirus_" + kind.name + "_kde" +
                               std::to_string(generation) + ".desktop";
      desktop_file_localize(row, path.c_str(), kind.texts);
    }
  }
}
