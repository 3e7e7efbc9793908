// The PAM settings observer: chooses the service to authenticate with and,
// when asked to, generates the service "trov" from the default service's
// file. A generated file is replaced atomically, so a failed write leaves
// the previous service in force.
#include "daemon/auth/pam_service.h"

#include <fcntl.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/auth/config_observers.h"
#include "daemon/auth/pam_template.h"
#include "daemon/config/ce_observer.h"
#include "daemon/settings/json_path.h"
#include "ipc/config_rpc.h"
#include "platform/event_log.h"
#include "platform/proc_utils.h"
#include "platform/write_all.h"

namespace {

// Turns each new snapshot of the PAM settings into the RefPam that pam_service_get hands out.
// ce_pam_attach creates pam_service_holder and then the observer; ce_pam_changed passes the new
// snapshot to pam_settings_apply, which either copies the default service's file through generate
// or picks a readable service by name. Both ways end in service_set, the one place that stores
// into the holder. A failed generation stores nothing, while a failed pick stores a RefPam without
// a name.
constexpr char kPath[] = "daemon.settings.security.pam";
constexpr char kGenerated[] = "trov";
constexpr size_t kMaxName = 200;
constexpr size_t kReadChunk = 131072;

constexpr u32 kNoDefaultEvent = 0x1510017C;
constexpr u32 kDefaultUsedEvent = 0x1510000F;
constexpr u32 kNoServiceEvent = 0x15100010;
constexpr u32 kNoAuthLineEvent = 0x15100012;
constexpr u32 kOpenEvent = 0x15100059;
constexpr u32 kReadEvent = 0x1510005A;
constexpr u32 kWriteEvent = 0x1510005E;
constexpr u32 kCloseEvent = 0x15100054;
constexpr u32 kRemoveEvent = 0x15100056;

const char *service_directory = "/etc/pam.d";

// Snapshot of the PAM settings with the path's default value beside it.
class CEPam : public CEJsonPathObserver {
 public:
  explicit CEPam(const char *path);
  json_t *Default() const { return default_value_; }

 protected:
  ~CEPam() override { json_decref(default_value_); }

 private:
  json_t *default_value_ = nullptr;
};

// The reply is an object keyed by the path itself. A snapshot without a default cannot exist: the
// process aborts, with ENOENT when the reply lacks the path and EINVAL when there was no reply.
CEPam::CEPam(const char *path) : CEJsonPathObserver(path) {
  json_t *answer = rpc_api_screen_default_get(json_pack("[s]", path));
  // json_object_get only lends its result, so the extra reference keeps the value alive once
  // answer is released on the next line.
  default_value_ = json_incref(json_object_get(answer, path));
  json_decref(answer);
  if (!default_value_) {
    EventLogArgErrno reason("Reason", answer ? ENOENT : EINVAL);
    EventLogArg param("Param", path);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoDefaultEvent, &reason, &param);
    abort();
  }
}

CERefCounter<CEPam> *ce_pam = nullptr;
RefCounter *pam_service_holder = nullptr;

// A null service still stores an object, so readers can tell "no usable service" (Service() is
// null) from "nothing applied yet" (no object). Without a holder the call does nothing.
void service_set(const char *service) {
  if (pam_service_holder) pam_service_holder->Set(new RefPam(service));
}

// Service names are file names inside the service folder, nothing else.
bool valid_name(const char *name) {
  const size_t len = strlen(name);
  // The two dot names consist of permitted characters and would pass the test below, yet they name
  // folders.
  if (len == 0 || len > kMaxName || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return false;
  // The span equals the length only if every character is in the set. A slash is not, so "a/b"
  // gives 1 against 3 and is refused.
  return strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") == len;
}

// Joins without checking; callers with a configured name must run valid_name before they open the
// result.
std::string service_path(const char *name) {
  return std::string(service_directory) + "/" + name;
}

// 0 when the named service file is readable, else the errno value.
int readable(const char *name) {
  if (!valid_name(name)) return EINVAL;
  return access(service_path(name).c_str(), R_OK) == 0 ? 0 : errno;
}

void file_event(u32 event_id, int error, const std::string &file) {
  EventLogArgErrno reason("Reason", error);
  EventLogArg path("File", file.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason, &path);
}

// The whole file, or false after its event.
bool read_template(const std::string &path, std::string *text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    file_event(kOpenEvent, errno, path);
    return false;
  }
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    // A signal before any data arrived is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file_event(kReadEvent, errno, path);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(chunk.data(), static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Writes text as the generated service through a temporary file in the
// same folder; false after its event (the previous file stays).
bool write_service(const std::string &text) {
  const std::string target = service_path(kGenerated);
  // mkostemp fills in the X characters in place, so this string holds the real name afterwards.
  // Sharing the target's folder keeps both on one file system, which rename needs.
  std::string temporary = service_path(".trov.XXXXXX");
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    file_event(kOpenEvent, errno, target);
    return false;
  }
  bool ok = true;
  // mkostemp creates the file with mode 0600, so fchmod opens it to other readers. The fsync comes
  // before the rename so that the name does not come to point at data not yet on disk.
  if (fchmod(fd, 0644) != 0 || !write_all(fd, text) || fsync(fd) != 0) {
    file_event(kWriteEvent, errno, target);
    ok = false;
  }
  // close stands first in the condition so that it runs even after a failed write; ok then keeps a
  // second event from being logged.
  if (close(fd) != 0 && ok) {
    file_event(kCloseEvent, errno, target);
    ok = false;
  }
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
    file_event(kWriteEvent, errno, target);
    ok = false;
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

void generate(const char *template_name) {
  // Built before the name is checked only so that the event can show it; nothing is opened until
  // the check has passed.
  const std::string template_path = service_path(template_name);
  if (!valid_name(template_name)) {
    file_event(kOpenEvent, EINVAL, template_path);
    return;
  }
  std::string text;
  if (!read_template(template_path, &text)) return;
  if (!pam_template_qualifies(text.data(), text.size())) {
    EventLogArg file("File", template_path.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoAuthLineEvent, &file);
    return;
  }
  // The holder changes only after the rename succeeded. Each earlier return leaves the service in
  // force as it was.
  if (write_service(text)) service_set(kGenerated);
}

void pam_settings_apply(CEPam *settings) {
  const char *module = nullptr;
  const char *default_module = nullptr;
  bool generate_module = false;
  json_get_string_checked(json_path_get(settings->Value(), "module"), &module);
  json_get_string_checked(json_path_get(settings->Default(), "module"), &default_module);
  json_get_bool_checked(json_path_get(settings->Value(), "generate_module"), &generate_module);
  if (generate_module) {
    // The copy is made from the default module; the configured module plays no part in this mode.
    generate(default_module);
    return;
  }
  if (readable(module) == 0) {
    service_set(module);
    return;
  }
  // With module "a" unreadable and default "b" readable, "b" comes into force and the warning
  // names "a". If both fail, the error event carries the reason for the default one.
  const int error = readable(default_module);
  if (error == 0) {
    EventLogArg file("File", module);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kDefaultUsedEvent, &file);
    service_set(default_module);
    return;
  }
  EventLogArgErrno reason("Reason", error);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoServiceEvent, &reason);
  // Unlike a failed generation, this replaces an earlier service, so a name that is no longer
  // readable does not stay in force.
  service_set(nullptr);
}

int ce_pam_changed(void *, CEPam *now, CEPam *) {
  pam_settings_apply(now);
  return 0;
}

}  // namespace

RefPam::RefPam(const char *service) : service_(service ? strdup_or_abort(service) : nullptr) {}

RefPam::~RefPam() { free(service_); }

RefPam *pam_service_get() {
  if (!pam_service_holder) return nullptr;
  RefObj *held = pam_service_holder->Get();
  if (!held) return nullptr;
  // service_set stores nothing but RefPam objects, so another type here is a programming error and
  // ends the process.
  auto *service = dynamic_cast<RefPam *>(held);
  if (!service) abort();
  return service;
}

const char *pam_service_directory() { return service_directory; }
void pam_service_directory_set(const char *dir) { service_directory = dir; }

void ce_pam_attach() {
  // The holder must exist first: attaching can already deliver the first snapshot, and service_set
  // would drop its service.
  pam_service_holder = new RefCounter();
  ce_observer_attach(&ce_pam, kPath, ce_pam_changed);
}

void ce_pam_release() {
  // The observer goes first so that no change callback meets a deleted holder.
  ce_observer_release(&ce_pam);
  delete pam_service_holder;
  pam_service_holder = nullptr;
}

void pam_module_remove() {
  const std::string path = service_path(kGenerated);
  if (access(path.c_str(), F_OK) != 0) return;
  if (unlink(path.c_str()) != 0) file_event(kRemoveEvent, errno, path);
}
