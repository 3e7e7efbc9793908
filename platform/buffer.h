// Plain growable byte buffer: socket queues, message payloads, text assembly.
// The data are always followed by a NUL once storage exists, and can be
// consumed from the front without moving them every time.
#pragma once

#include "platform/types.h"

#include <sys/types.h>

#include <cstdio>

struct buffer {
  char *data;       // storage; NULL until first growth when created empty
  size_t length;    // data bytes
  size_t capacity;  // size of the storage
  size_t offset;    // consumed prefix: the data begin at data + offset
  u8 eof;           // end of data seen (set by readers on close or error)
};

// Functions returning buffer* give the buffer back, or NULL when memory ran
// out; the buffer is then left as it was.

buffer *BufferNew(size_t capacity);
void BufferFree(buffer *buf);
// 0, or 1 when either is NULL.
int BufferSwap(buffer *a, buffer *b);

void BufferSetEof(buffer *buf);
int BufferIsEof(const buffer *buf);

buffer *BufferClear(buffer *buf);
buffer *BufferTruncate(buffer *buf, size_t n);

size_t BufferLength(const buffer *buf);
int BufferIsEmpty(const buffer *buf);
// First data byte; NULL without storage.
char *BufferData(const buffer *buf);
// Where the next byte goes; NULL without storage.
char *BufferEnd(const buffer *buf);
// Bytes that may be written at BufferEnd before the terminator's place.
size_t BufferSpare(const buffer *buf);
// The data as a string; never NULL unless a first 1-byte storage cannot be had.
char *BufferCStr(buffer *buf);

// Room for n more bytes (and the NUL), reallocated to exactly that -> 0/-1.
int BufferReserve(buffer *buf, size_t n);
// Accounts for bytes written directly at BufferEnd (or drops delta < 0) -> 0/-1.
int BufferAdjustLength(buffer *buf, ssize_t delta);
// Reserve and take n bytes whose content is left as it is -> 0/-1.
int BufferGrow(buffer *buf, size_t n);

buffer *BufferAppend(buffer *buf, const void *src, size_t n);
buffer *BufferAppendString(buffer *buf, const char *s);
// Appends s with its NUL, building NUL-separated lists.
buffer *BufferAppendStringZ(buffer *buf, const char *s);
buffer *BufferAppendBuffer(buffer *buf, const buffer *src);
// printf-formatted text without / with its NUL; NULL also when formatting fails.
buffer *BufferAppendFormat(buffer *buf, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
buffer *BufferAppendFormatZ(buffer *buf, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// UTF-16LE appends: the converted code units and a 2-byte terminator. When
// the conversion scratch cannot be allocated nothing is appended and buf is
// still returned; BufferAppendFormatUtf16Z gives NULL when formatting fails.
buffer *BufferAppendFormatUtf16Z(buffer *buf, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
buffer *BufferAppendStringUtf16(buffer *buf, const char *s);
// The UTF-16 string w without its terminator.
buffer *BufferAppendUtf16(buffer *buf, const u16 *w);
// w converted to the locale's charset, without / with the NUL.
buffer *BufferAppendUtf16AsText(buffer *buf, const u16 *w);
buffer *BufferAppendUtf16AsTextZ(buffer *buf, const u16 *w);

// Tagged entry {u32 tag, u32 length, payload} in host byte order -> 0/-1.
int BufferAppendTagged(buffer *buf, u32 tag, const void *src, size_t n);
int BufferAppendTaggedInt(buffer *buf, u32 tag, i32 v);
int BufferAppendTaggedU64(buffer *buf, u32 tag, u64 v);
// Payload: w with its terminator.
int BufferAppendTaggedUtf16(buffer *buf, u32 tag, const u16 *w);
// Payload: s converted to UTF-16LE with its terminator; -1 for a NULL s.
int BufferAppendTaggedString(buffer *buf, u32 tag, const char *s);

// Removes count bytes at pos. Consuming from the front only advances the
// offset; once the offset passes threshold the data move to the front.
buffer *BufferRemove(buffer *buf, size_t pos, size_t count, size_t threshold);
buffer *BufferConsume(buffer *buf, size_t count, size_t threshold);
// Consumes a leading "\n" or "\r\n" -> bytes consumed (0, 1 or 2).
int BufferConsumeLineEnd(buffer *buf);

// One read() of up to n bytes after the data -> read()'s result.
ssize_t BufferReadFd(buffer *buf, int fd, size_t n);
// One write() of all data bytes -> write()'s result (0 when empty).
ssize_t BufferWriteFd(const buffer *buf, int fd);
// One write() of at most max bytes -> 0 when all of them went out, else 1.
int BufferWriteFdMax(const buffer *buf, int fd, size_t max);
size_t BufferWriteFile(const buffer *buf, FILE *fp);
int BufferWriteFileMax(const buffer *buf, FILE *fp, size_t max);
// Prints every data byte as "[%d]" to standard output -> 0.
int BufferDump(const buffer *buf);
