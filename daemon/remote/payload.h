// Session payload records: a fixed part of 32-bit little-endian words (the
// first is the fixed part's size) followed by texts and byte blocks that
// fixed-part words point to by offset (0: absent). Everything read from a
// received payload is checked against its total length and the 1 MiB
// limit before a byte is read; every copy is bounded by its destination.
// Texts are narrow (locale encoding, one zero byte ends them) or UTF-16
// little-endian (one zero unit ends them, any byte alignment).
#pragma once

#include <cstddef>

#include "platform/types.h"

constexpr u32 PAYLOAD_LIMIT = 1u << 20;

// The payload is set, offset, length and total are at most 1 MiB, a
// non-zero length has a non-zero offset and the range ends within total.
bool PayloadRangeValid(const u8 *payload, u32 offset, u32 length, u32 total);
// Copies a valid range to dst; false when dst is null or the range invalid.
bool PayloadCopy(const u8 *payload, u32 offset, u32 length, u32 total, void *dst);
// The same, copying at most dstSize bytes.
bool PayloadCopyBounded(const u8 *payload, u32 offset, u32 length, u32 total, void *dst,
                        u32 dstSize);

// Looks for the terminator from pos before total: found gives true and the
// text's length (bytes or units), else false and 0.
bool PayloadFindText(const u8 *payload, u32 pos, u32 total, u32 *length);
bool PayloadFindWideText(const u8 *payload, u32 pos, u32 total, u32 *length);
// The length of the text at pos with *found = 1 when pos is not 0, the
// payload set, total at most 1 MiB, pos below total and the text ends
// inside; otherwise 0 with *found = 0.
u32 PayloadTextLength(const u8 *payload, u32 pos, u32 total, int *found);
u32 PayloadWideTextLength(const u8 *payload, u32 pos, u32 total, int *found);

// Readers into the caller's buffer: true on success; on failure an empty
// text when the destination can hold one (untouched when dst is null or its
// size 0). Results are cut to the destination and always terminated.
bool PayloadReadText(const u8 *payload, u32 pos, u32 total, char *dst, u32 dstSize);
bool PayloadReadWideText(const u8 *payload, u32 pos, u32 total, u16 *dst, u32 count);
bool PayloadReadWideAsText(const u8 *payload, u32 pos, u32 total, char *dst, u32 size);
bool PayloadReadTextAsWide(const u8 *payload, u32 pos, u32 total, u16 *dst, u32 count);

// Appenders while building a payload of capacity bytes: *pos is the running
// write position and *field the fixed-part word receiving the item's
// offset. An item that does not fit sets *field = capacity and *pos =
// capacity (zeroing the bytes from the old position), so every later
// append fails too.
bool PayloadAppendBytes(const void *src, u32 length, u8 *payload, u32 *field, u32 capacity,
                        u32 *pos);
// maxBytes (or maxUnits), when not 0, further limits the stored text.
bool PayloadAppendText(const char *src, u8 *payload, u32 *field, u32 capacity, u32 *pos,
                       u32 maxBytes);
bool PayloadAppendWcsAsText(const wchar_t *src, u8 *payload, u32 *field, u32 capacity, u32 *pos,
                            u32 maxBytes);
bool PayloadAppendTextAsWide(const char *src, u8 *payload, u32 *field, u32 capacity, u32 *pos,
                             u32 maxUnits);

// "41 00 7f " and, with withChars, "[A..]", cut at outSize - 1 characters.
// False when out is null or length or outSize is 0.
bool HexDumpText(const u8 *data, u32 length, char *out, u32 outSize, bool withChars);
// 40 characters of the SHA-1 of the UTF-16 text's units (as they lie in
// memory), a nibble each through the session's digit alphabet. Does
// nothing unless outSize is above 40. Never used for storage at rest.
void PasswordDigestText(const u16 *text, char *out, u32 outSize);

// Version words: major in bits 24-31, minor in 12-23, build in 0-11.
void VersionText(u32 version, char *out, size_t size);       // "3.42.11"
void VersionTextShort(u32 version, char *out, size_t size);  // "3.42.x"
void VersionTextWide(u32 version, wchar_t *out, size_t count);
// Both non-zero and equal.
bool SameNonZeroId(u32 a, u32 b);
// By the ids when both are non-zero, else by major and minor version.
bool SameVersionLine(u32 versionA, u32 versionB, u32 idA, u32 idB);
