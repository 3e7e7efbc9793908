// The settings archive requests: 25 writes a gzip tar of the exported
// settings (and the GUI's blob) to the descriptor passed with it, 26 unpacks
// one from its descriptor and imports it. Both run their archivers as
// children in a private temporary directory that is removed on every path.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <string>

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// The dispatcher's entries. Without a connection (the in-process run)
// replies go nowhere.
void handle_export_settings(DaemonCon *con, const IpcMessageHeader *msg, int fd);
void handle_import_settings(DaemonCon *con, const IpcMessageHeader *msg, int fd);

// The same runs: 0, or -1 with the failure's text in *failure.
int settings_export_run(DaemonCon *con, const IpcMessageHeader *msg, int fd,
                        std::string *failure);
int settings_import_run(DaemonCon *con, const IpcMessageHeader *msg, int fd,
                        std::string *failure);

// Makes "<temporary directory>/<name>.<n>" with mode 0700 into dir: 0, or
// -1 with errno set.
int settings_tempdir_create(const char *name, char *dir, size_t size);
// mkdir with mode 0700: 0 or -1.
int mkdir_private(const char *path);
// Close with events on failure ("File" / "Dir" and "Reason"): 0 or -1.
int settings_file_close(int fd, const char *path);
int settings_dir_close(DIR *dir, const char *path);
// The reply to 26: the error text or none, and the GUI settings or none.
void import_settings_reply(DaemonCon *con, const IpcMessageHeader *msg, const char *error,
                           const std::string *gui);
// An archive of the older media-control product carries its three values;
// device control takes over the blocking and the complement of the
// exceptions. Anything else in settings leaves device control alone.
void carry_media_control(const std::string &settings);
// message (a "ID|text" pair) translated and formatted with the translated
// arguments, cut to fit 4096 bytes with its NUL at a character boundary.
std::string settings_reply_text(const char *message, const char *a1 = nullptr,
                                const char *a2 = nullptr);
