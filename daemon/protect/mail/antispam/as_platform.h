// The antispam component's small portable layer over the platform: memory,
// strings, local time, sleeping and files. File routines return result codes
// (as_result.h) and never throw; as_malloc and as_free throw AS_result.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct _qor_file_t_;
struct _qor_lmutex_t_;
struct qor_event_group;

void *as_malloc(size_t size);
// Frees *block and clears it; a null pointer or block throws 91.
void as_free(void **block);
void as_memcpy(void *dst, const void *src, size_t n);
void as_memmove(void *dst, const void *src, size_t n);
void as_memset(void *dst, int value, size_t n);
// -1, 0 or 1 by the first differing byte, compared unsigned.
int as_memcmp(const void *a, const void *b, size_t n);
size_t as_strlen(const char *text);
int as_strcmp(const char *a, const char *b);
int as_snprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Seven bytes: year (u16 little-endian), month, day, hour, minute, second;
// all zero when the conversion fails.
void as_local_time(u8 record[7]);
void as_sleep_ms(int ms);

bool as_mkdir(const char *path);
bool as_file_exists(const char *path);
u32 as_remove(const char *path);
u32 as_rename(const char *from, const char *to);
u32 as_file_create(const char *path, _qor_file_t_ **file);
// Files of 4 GiB or more do not fit the component's u32 sizes: refused with 6.
u32 as_file_open(const char *path, _qor_file_t_ **file, u32 *size, bool writable);
u32 as_file_close(_qor_file_t_ *file);
u32 as_file_truncate(_qor_file_t_ *file, u32 size);
u32 as_file_seek(_qor_file_t_ *file, u32 position);
u32 as_file_write(_qor_file_t_ *file, const void *buffer, u32 length);
u32 as_file_read(_qor_file_t_ *file, void *buffer, u32 length, u32 *read);
u32 as_file_copy(const char *from, const char *to, void *buffer, u32 buffer_size);

// Locks and events for shared address lists. Each returns 0 on success (94
// when an object cannot be made); the destroying operations clear the slot.
u32 as_mutex_create(_qor_lmutex_t_ **slot);
void as_mutex_destroy(_qor_lmutex_t_ **slot);
void as_mutex_lock(_qor_lmutex_t_ *mutex);
void as_mutex_unlock(_qor_lmutex_t_ *mutex);
// One flag that stays set until it is cleared.
u32 as_event_create(qor_event_group **slot);
void as_event_destroy(qor_event_group **slot);
void as_event_set(qor_event_group *event);
void as_event_clear(qor_event_group *event);
// timeout_ms -1 waits without limit; 2 on time-out or failure.
u32 as_event_wait(qor_event_group *event, int timeout_ms);
