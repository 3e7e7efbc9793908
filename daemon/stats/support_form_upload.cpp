// The hourly upload of the support-form queue: each form file, with the
// archive of the same number when there is one, goes as one multipart POST
// to the host the engine names, over TLS with the server's certificate and
// name verified (the bundle holds personal data and the configuration).
// Files of a request the server accepted are deleted; the rest wait for
// the next pass.
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/stats/support_form.h"
#include "daemon/stats/support_form_internal.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_operations.h"
#include "engine/host/engine_proxy.h"
#include "engine/upload/upload.h"
#include "platform/charset.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kServerSelector = 9;
constexpr u32 kServerAnswerSize = 268;
constexpr size_t kHostSize = 256;
constexpr size_t kPathUnits = 1024;
constexpr u32 kHttpsPort = 443;
constexpr char kRequestPath[] = "/supportrequest/";
constexpr size_t kResponseSize = 1024;
constexpr u32 kDeleteFailedEvent = 0x15100056;

// The support host the engine names into host; false when it names none.
bool server_host(_t_zorvs_scanner_ *scanner, char *host) {
  int err = 0;
  EngineContext *ctx = engine_instance_acquire(scanner, &err);
  if (!ctx) return false;
  const u32 in[3] = {12, kServerSelector, 0};
  u8 answer[kServerAnswerSize] = {};
  u32 rc;
  {
    EngineThreadInstance scope(scanner);
    rc = engine_op_4034(ctx, kServerSelector, const_cast<u32 *>(in),
                        reinterpret_cast<void *>(uintptr_t{sizeof in}), answer,
                        reinterpret_cast<void *>(uintptr_t{sizeof answer}), nullptr);
  }
  engine_instance_release(ctx);
  return rc == 0 && suppform_host_decode(answer, sizeof answer, host, kHostSize) && host[0];
}

// A whole-file part of the form; false for a path too long to name the file.
bool file_part(upload_part *part, const char *field, const char *file_name, const char *path,
               u16 *wide_path) {
  if (strlen(path) >= kPathUnits) return false;
  StrToUtf16(path, wide_path, kPathUnits);
  *part = {};
  part->size = sizeof *part;
  part->type = UPLOAD_PART_FILE;
  part->name = field;
  part->slot[0] = reinterpret_cast<u64>(wide_path);
  part->slot[1] = reinterpret_cast<u64>(file_name);
  return true;
}

void delete_sent(const std::string &dir, const std::string &name) {
  const std::string path = dir + "/" + name;
  if (suppform_file_delete(path.c_str(), nullptr, nullptr) == 0) return;
  const EventLogArgErrno reason("Reason", errno);
  const EventLogArg file("File", name.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kDeleteFailedEvent, &reason, &file);
}

}  // namespace

int suppform_upload(_t_zorvs_scanner_ *scanner, const char *form_path, const char *archive_path) {
  if (!form_path || !*form_path) return -1;
  char host[kHostSize];
  if (!server_host(scanner, host)) return -1;

  upload_part parts[2];
  u16 form_wide[kPathUnits], archive_wide[kPathUnits];
  if (!file_part(&parts[0], "SupportRequestXML_GZ", "SupportRequest", form_path, form_wide))
    return -1;
  u32 count = 1;
  if (archive_path && *archive_path) {
    if (!file_part(&parts[1], "SupportRequestAttachment_GZ", "SupportRequestAttachment",
                   archive_path, archive_wide))
      return -1;
    count = 2;
  }

  EngineProxyCopy copy(scanner);
  const EngineProxySettings &proxy = copy.get();
  const bool through_proxy = proxy.host[0] != 0;
  char response[kResponseSize];
  u64 received = 0;
  u32 rc = engine_upload_multipart(host, kHttpsPort, kRequestPath, parts, count, response,
                                   sizeof response, &received, 0,
                                   through_proxy ? proxy.host : nullptr, proxy.port, proxy.user,
                                   proxy.password, 1, nullptr, nullptr);
  if (rc != 0 && through_proxy && proxy.enabled) {
    rc = engine_upload_multipart(host, kHttpsPort, kRequestPath, parts, count, response,
                                 sizeof response, &received, 0, nullptr, 0, nullptr, nullptr, 1,
                                 nullptr, nullptr);
  }
  return static_cast<int>(rc);
}

void send_suppform() {
  const std::string dir = suppform_queue_dir();
  DIR *listing = opendir(dir.c_str());
  if (!listing) return;
  std::vector<std::string> names;
  while (const dirent *e = readdir(listing)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  if (closedir(listing) != 0) {
    const EventLogArg where("Dir", dir.c_str());
    const EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, 0x15100040, &where, &reason);
  }
  for (const SuppformPair &pair : suppform_pairs(names)) {
    if (pair.form.empty()) continue;
    const std::string form = dir + "/" + pair.form;
    const std::string archive = pair.archive.empty() ? "" : dir + "/" + pair.archive;
    if (suppform_upload(ug_zorvs_scanner, form.c_str(), archive.c_str()) != 0) continue;
    delete_sent(dir, pair.form);
    if (!pair.archive.empty()) delete_sent(dir, pair.archive);
  }
}
