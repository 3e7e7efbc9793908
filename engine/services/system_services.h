// System services for engine modules: memory and executable memory, module
// mappings, clocks and calendar conversion, text conversion and case,
// shared libraries, threads, thread-specific data, locks, semaphores,
// events and conditions, and process information. Handles are the qor_
// layer's objects; the module destroys what it creates.
#pragma once

#include "platform/qor_event.h"
#include "platform/qor_modmap.h"
#include "platform/qor_sem.h"
#include "platform/qor_sync.h"
#include "platform/qor_thread.h"
#include "platform/qor_time.h"
#include "platform/qor_tsd.h"
#include "platform/types.h"

// A module's thread start function, in the modules' calling convention.
using ModuleThreadStart = void *(__attribute__((ms_abi)) *)(void *argument);

// Version of this host interface: parts 1, 2, 5, 0 from the lowest address.
constexpr u64 kHostApiVersion = 0x0000000500020001;

// Code pages of the text services.
enum : u32 {
  SVC_CODE_PAGE_LOCALE = 0,
  SVC_CODE_PAGE_OEM = 1,
  SVC_CODE_PAGE_437 = 437,
  SVC_CODE_PAGE_UTF8 = 65001,
};

namespace engine_service {

// --- memory (memory_services.cpp) ---
u32 CodeMemAlloc(u64 size, u32 flags, void **out);
u32 CodeMemFree(void *block);
u32 ModMapCreate(u64 code, u64 rodata, u64 data, qor_modmap **out);
u32 ModMapBase(qor_modmap *map, void **base);
u32 ModMapProtect(qor_modmap *map);
u32 ModMapDestroy(qor_modmap *map);
u32 MemAlloc(u64 size, void **out);
u32 MemFree(void *block);
u32 MemRealloc(void *block, u64 size, void **out);

// --- time (time_services.cpp) ---
u32 GetTickCount(u64 *ms);
u32 GetTime(u64 *seconds);
u32 TimeSplit(u64 t, int local, qor_tm *out);
u32 TimeCompose(const qor_tm *in, int local, i64 *t);
u32 FormatDate(u64 t, int utc, u16 *out, u32 units);
u32 FormatTimeOfDay(u64 t, int utc, u16 *out, u32 units);
u32 GetFileTimeNow(u64 *ticks);
u32 GetClockMicros(u64 *us);
u32 ClockElapsed(u64 start, u64 now, u64 *elapsed);
u32 FormatTimeString(u64 t, int utc, char *buf, u64 size, const char *format);

// --- text (text_services.cpp) ---
u32 MultiByteToWide(const char *src, u64 src_len, u16 *dst, u64 dst_units, u32 code_page,
                    u64 *written);
u32 WideToMultiByte(const u16 *src, u64 src_units, char *dst, u64 dst_bytes, u32 code_page,
                    u64 *written);
u32 CharLower(u32 ch, i32 *out);
u32 CharUpper(u32 ch, i32 *out);
u32 StrNICompare(const char *a, const char *b, u64 n, u32 unused, i32 *out);
u32 WideStrNICompare(const u16 *a, const u16 *b, u64 n, i32 *out);

// --- libraries and threads (thread_services.cpp) ---
u32 LibraryOpen(const u16 *name, void **lib);
u32 LibraryClose(void *lib);
u32 LibrarySymbol(void *lib, const char *symbol, void **address);
u32 ThreadCreate(ModuleThreadStart start, void *argument, qor_thread **out);
u32 ThreadCreateDetached(ModuleThreadStart start, void *argument);
u32 ThreadJoin(qor_thread *thread, i32 *exit_code);
u32 ThreadGetId(qor_thread *thread, u64 *id);
u32 TsdCreate(_qor_tsd_t_ **out);
u32 TsdGet(_qor_tsd_t_ *key, void **value);
u32 TsdSet(_qor_tsd_t_ *key, const void *value);
u32 TsdDestroy(_qor_tsd_t_ *key);

// --- locks and events (sync_services.cpp) ---
u32 SemCreate(i32 initial, qor_sem **out);
u32 SemWait(qor_sem *sem);
u32 SemTryWait(qor_sem *sem);
u32 SemPost(qor_sem *sem);
u32 SemDestroy(qor_sem *sem);
u32 SemTimedWait(qor_sem *sem, int timeout_ms);
u32 MutexCreate(_qor_lmutex_t_ **out);
u32 MutexLock(_qor_lmutex_t_ *mutex);
u32 MutexUnlock(_qor_lmutex_t_ *mutex);
u32 MutexDestroy(_qor_lmutex_t_ *mutex);
u32 MutexTryLock(_qor_lmutex_t_ *mutex);
u32 RwLockCreate(qor_rwlock **out);
u32 RwLockDestroy(qor_rwlock *lock);
u32 RwLockReadLock(qor_rwlock *lock);
u32 RwLockWriteLock(qor_rwlock *lock);
u32 RwLockUnlock(qor_rwlock *lock);
u32 EventCreate(u64 count, qor_event_group **out);
u32 EventSet(qor_event_group *group, int index);
u32 EventWait(qor_event_group *group, u64 count, const int *indices, int wait_all,
              int timeout_ms, int *outcome);
u32 EventDestroy(qor_event_group *group);
u32 CondCreate(qor_cond **out);
u32 CondDestroy(qor_cond *cond);
u32 CondSignal(qor_cond *cond, int broadcast);
u32 CondWait(qor_cond *cond, _qor_lmutex_t_ *mutex, int timeout_ms);

// --- process information and reserved numbers (process_services.cpp) ---
u32 GetHostApiVersion(u64 *version);
u32 Sleep(int ms);
u32 GetLastErrorCode(u32 *code);
u32 GetProcessId(i32 *pid);
u32 QueryFeature(u32 feature);
u32 Reserved2004(u32 unused, void *first, void *checked, void *last);
// Reserved numbers and host slots no program fills: read nothing, 7000.
u32 NotSupported();

}  // namespace engine_service
