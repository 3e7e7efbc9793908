// Threads, their start wrapper and the context hooks.
#include "platform/qor_thread.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/lasterr.h"
#include "platform/qor_init.h"

namespace {

// Starts joinable and detached threads through one wrapper that carries a context from the creator
// into the new thread. The creating call fills a heap record with the function, its argument and
// the captured context; the wrapper installs the context, frees the record and runs the function.
// When pthread_create fails, the record still belongs to the creator, which frees it. The hooks
// are shared by the whole process and must be set before threads start.
struct StartRecord {
  qor_thread_fn start;
  void *argument;
  void *context;
};

std::atomic<qor_context_capture_fn> capture_hook{nullptr};
std::atomic<qor_context_install_fn> install_hook{nullptr};

pthread_attr_t detached_attr;

// Nonzero means failure, and then no initialised attribute object is left behind.
int detached_module_init() {
  if (pthread_attr_init(&detached_attr) != 0) return 1;
  if (pthread_attr_setdetachstate(&detached_attr, PTHREAD_CREATE_DETACHED) != 0) {
    pthread_attr_destroy(&detached_attr);
    return 1;
  }
  return 0;
}

void detached_module_fini() {
  if (pthread_attr_destroy(&detached_attr) != 0) abort();
}

qor_layer_module detached_module{{0}, detached_module_init, detached_module_fini};

// A start record holding the creator's context; null with the errno-kind
// last error.
StartRecord *new_start_record(qor_thread_fn start, void *argument) {
  auto *rec = static_cast<StartRecord *>(malloc(sizeof(StartRecord)));
  if (!rec) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    return nullptr;
  }
  rec->start = start;
  rec->argument = argument;
  qor_context_capture_fn capture = capture_hook.load(std::memory_order_acquire);
  // Runs in the creating thread, where a thread-local context of the creator can still be read.
  rec->context = capture ? capture() : nullptr;
  return rec;
}

}  // namespace

void *qor_thread_wrapper(void *start_record) {
  auto *rec = static_cast<StartRecord *>(start_record);
  if (qor_context_install_fn install = install_hook.load(std::memory_order_acquire)) {
    install(rec->context);
  }
  // Both values are copied out so that the record can be freed first: start may leave through
  // pthread_exit, and code after the call would then not run.
  qor_thread_fn start = rec->start;
  void *argument = rec->argument;
  free(rec);
  return start(argument);
}

qor_thread *qor_thread_create(qor_thread_fn start, void *argument) {
  auto *thread = static_cast<qor_thread *>(malloc(sizeof(qor_thread)));
  if (!thread) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    return nullptr;
  }
  StartRecord *rec = new_start_record(start, argument);
  if (!rec) {
    free(thread);
    return nullptr;
  }
  // The new thread may run before id is stored, so it must get its own id from
  // qor_thread_self(nullptr), not from the handle.
  int rc = pthread_create(&thread->id, nullptr, qor_thread_wrapper, rec);
  if (rc != 0) {
    // pthread_create returns its error code and does not promise to set errno.
    qor_lasterr_set(QOR_KIND_ERRNO, rc);
    free(rec);
    free(thread);
    return nullptr;
  }
  return thread;
}

int qor_thread_create_detached(qor_thread_fn start, void *argument) {
  // Has to come before pthread_create, which reads detached_attr.
  if (qor_module_register(&detached_module) != 0) return -1;
  StartRecord *rec = new_start_record(start, argument);
  if (!rec) return -1;
  pthread_t id;
  int rc = pthread_create(&id, &detached_attr, qor_thread_wrapper, rec);
  if (rc != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, rc);
    free(rec);
    return -1;
  }
  return 0;
}

void qor_thread_join(qor_thread *thread, int *exit_code) {
  void *result;
  if (pthread_join(thread->id, &result) != 0) abort();
  // 0x1234567800000005 becomes 5 and 0xffffffff becomes -1. The handle is freed next, so it must
  // not be used or joined again.
  if (exit_code) *exit_code = static_cast<int>(reinterpret_cast<uintptr_t>(result));
  free(thread);
}

pthread_t qor_thread_self(const qor_thread *thread) {
  return thread ? thread->id : pthread_self();
}

int qor_thread_kill(qor_thread *thread, int signal) {
  int rc = pthread_kill(thread->id, signal);
  if (rc != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, rc);
    return -1;
  }
  return 0;
}

void qor_thread_set_context_hooks(qor_context_capture_fn capture, qor_context_install_fn install) {
  qor_context_capture_fn cur_capture = capture_hook.load(std::memory_order_acquire);
  qor_context_install_fn cur_install = install_hook.load(std::memory_order_acquire);
  if (cur_capture == capture && cur_install == install) return;
  if (cur_capture || cur_install) abort();
  // install is stored first: a creator that sees the capture hook also has the install hook
  // visible, so its thread does not drop the captured context.
  install_hook.store(install, std::memory_order_release);
  capture_hook.store(capture, std::memory_order_release);
}
