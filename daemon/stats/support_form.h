// Support requests: the choices of the support form as the engine lists
// them, a filled form packed into a bundle in the queue directory
// "<cache>/suppform" (request 41), and the hourly upload of the queue.
//
// A bundle is a form file s<N>.gz (the gzipped "sheet.xml") and, when the
// user asked for configuration, system information or a file, an archive
// a<N>.tgz. Names starting with '_' are unfinished or await the user's
// confirmation; the upload leaves them alone.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;
struct _t_zorvs_scanner_;

// Request 41 (SUPPFORM) with the descriptor it brought (-1 for none; the
// request keeps it). Word 6 is the mode: 0 and 1 the two lists, 2 a new
// bundle, 3 releases and 4 discards a confirmed one.
void suppform_request(DaemonCon *con, const IpcMessageHeader *msg, int fd);

// Periodic task: uploads every complete request of the queue and deletes
// the files of each one the server accepted.
void send_suppform();

// Uploads one request (archive_path empty or none when it has no archive)
// to the host the engine names, over TLS with the peer verified: 0 when the
// server accepted it, -1 when there was nothing to send it to, else the
// upload's error.
int suppform_upload(_t_zorvs_scanner_ *scanner, const char *form_path, const char *archive_path);
