// Threads of the qor_ layer. Every thread starts in qor_thread_wrapper, which
// first hands it the context captured from its creator (see
// qor_thread_set_context_hooks) and then runs the start function.
#pragma once

#include <pthread.h>

// The result is the thread's exit value; qor_thread_join keeps its low 32 bits.
using qor_thread_fn = void *(*)(void *);

struct qor_thread {
  pthread_t id;
};

// A joinable thread, or null with the errno-kind last error.
qor_thread *qor_thread_create(qor_thread_fn start, void *argument);
// A detached thread: 0, or -1 (with the errno-kind last error when the
// thread could not be started).
int qor_thread_create_detached(qor_thread_fn start, void *argument);
// Waits for the thread, stores its exit value truncated to int when exit_code
// is given, and frees the handle.
void qor_thread_join(qor_thread *thread, int *exit_code);
// The handle's thread id, or the calling thread's for null.
pthread_t qor_thread_self(const qor_thread *thread);
// 0, or -1 with the errno-kind last error.
int qor_thread_kill(qor_thread *thread, int signal);
// Start routine of every thread of the layer; takes over the start record.
void *qor_thread_wrapper(void *start_record);

// Carries a per-thread context (such as the current engine instance) from a
// creating thread into every thread it starts: capture runs in the creator,
// install first thing in the new thread. Installed once, before threads are
// started; installing a different pair later aborts.
using qor_context_capture_fn = void *(*)();
using qor_context_install_fn = void (*)(void *);
void qor_thread_set_context_hooks(qor_context_capture_fn capture, qor_context_install_fn install);
