// PAM bound at run time, and one transaction per check.
#include "daemon/auth/pam_authenticate.h"

#include <dlfcn.h>

#include <cerrno>

#include "daemon/auth/pam_result_event.h"
#include "daemon/auth/pam_service.h"
#include "platform/event_log.h"
#include "platform/qor_dl.h"

namespace {

// Binds libpam when a check first needs it and runs each password check as one PAM transaction.
// The daemon's entry point takes a reference to the service in force and passes its name, with the
// process's library object, to the general check. That one gets a copy of the bound functions and
// goes through start, authentication, account check and end; the first non-zero result stops the
// steps, is logged and is returned.
constexpr u32 kNoLibraryEvent = 0x15100046;
constexpr u32 kNoSymbolEvent = 0x1510012A;
constexpr u32 kRefusedEvent = 0x15100011;
constexpr int kUnusable = 1;

const char *loader_error() {
  const char *text = dlerror();
  return text ? text : "unknown";
}

template <class Fn>
bool bind(void *handle, const char *symbol, Fn *slot) {
  if (*slot) return true;
  *slot = reinterpret_cast<Fn>(qor_dl_sym(handle, symbol));
  if (*slot) return true;
  EventLogArg reason("Reason", loader_error());
  EventLogArg name("Symbol", symbol);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoSymbolEvent, &reason, &name);
  return false;
}

}  // namespace

bool PamLibrary::Bind(PamFunctions *out) {
  std::lock_guard<std::mutex> hold(lock_);
  for (size_t i = 0; !handle_ && i < names_.size(); ++i) {
    handle_ = qor_dl_open(names_[i].c_str(), 0);
    // Only the last name's failure is logged, so a fallback that loads leaves no event.
    if (!handle_ && i + 1 == names_.size()) {
      EventLogArg reason("Reason", loader_error());
      EventLogArg file("File", names_[i].c_str());
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoLibraryEvent, &reason, &file);
    }
  }
  if (!handle_) return false;
  if (!bind(handle_, "pam_start", &functions_.start) ||
      !bind(handle_, "pam_authenticate", &functions_.authenticate) ||
      !bind(handle_, "pam_acct_mgmt", &functions_.acct_mgmt) ||
      !bind(handle_, "pam_end", &functions_.end))
    return false;
  *out = functions_;
  return true;
}

PamLibrary &pam_library() {
  static PamLibrary library({"libpam.so.0", "libpam"});
  return library;
}

int pam_check(PamLibrary &library, const char *service, const char *user, const char *password) {
  PamFunctions pam{};
  if (!library.Bind(&pam)) return kUnusable;
  if (!service) {
    EventLogArgErrno reason("Reason", EINVAL);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kRefusedEvent, &reason);
    return kUnusable;
  }
  PamCredentials credentials{user, password};
  // PAM keeps the pointer to the local credentials for its prompts, so they must live until the
  // transaction ends.
  const PamConv conversation{pam_conversation, &credentials};
  void *handle = nullptr;
  int result = pam.start(service, user, &conversation, &handle);
  if (result == 0) result = pam.authenticate(handle, kPamDisallowNullAuthtok);
  // A right password is not enough: a refused account, such as an expired one, becomes the result.
  if (result == 0) result = pam.acct_mgmt(handle, 0);
  if (result != 0) {
    EventLogArgPamError reason("Reason", result);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kRefusedEvent, &reason);
  }
  // A failed start may leave no handle; otherwise the transaction is ended after refusals too,
  // with the last result.
  if (handle) pam.end(handle, result);
  return result;
}

int pam_authenticate_user(const char *user, const char *password) {
  RefPam *service = pam_service_get();
  const int result = pam_check(pam_library(), service ? service->Service() : nullptr, user,
                               password);
  // Released only now, because the check used the name obtained from this object.
  if (service) service->Unref();
  return result;
}
