// Text services: conversion between a code page and UTF-16, ASCII case and
// case-blind comparison. Only the known code pages are accepted: an unknown
// one would end the process in the converter.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/services/service_result.h"
#include "engine/services/system_services.h"
#include "platform/charset.h"
#include "platform/str.h"

namespace engine_service {
namespace {

constexpr u64 kWholeText = ~u64{0};
constexpr u32 kNoOutput = 0xFFFFFFFFu;

// The converter's name of a code page ("" = the locale's); none when unknown.
const char *encoding_of(u32 code_page) {
  switch (code_page) {
    case SVC_CODE_PAGE_LOCALE:
      return "";
    case SVC_CODE_PAGE_OEM:
    case SVC_CODE_PAGE_437:
      return "CP437";
    case SVC_CODE_PAGE_UTF8:
      return "UTF-8";
    default:
      return nullptr;
  }
}

}  // namespace

u32 MultiByteToWide(const char *src, u64 src_len, u16 *dst, u64 dst_units, u32 code_page,
                    u64 *written) {
  const char *encoding = encoding_of(code_page);
  if (!src || !encoding) return SVC_INVALID_ARG;
  if (src_len == kWholeText) src_len = strlen(src) + 1;
  if (dst_units == 0) {
    if (written) *written = strlen(src) + 1;
    return SVC_OK;
  }
  if (src_len > dst_units || !dst) src_len = 0;
  u64 units = 0;
  if (src_len > 0) {
    void *end = StrConvert(encoding, "UTF-16LE", src, src_len, dst, dst_units * sizeof(u16), 1);
    units = static_cast<u64>(static_cast<u16 *>(end) - dst);
  }
  if (written) *written = units;
  return SVC_OK;
}

u32 WideToMultiByte(const u16 *src, u64 src_units, char *dst, u64 dst_bytes, u32 code_page,
                    u64 *written) {
  const char *encoding = encoding_of(code_page);
  if (!src || !encoding) return SVC_INVALID_ARG;
  if (src_units == kWholeText) src_units = Utf16Len(src) + 1;
  if (dst_bytes == 0) {
    // An upper bound, not the exact size.
    if (written) *written = Utf16Len(src) * MB_CUR_MAX + 32;
    return SVC_OK;
  }
  const u64 bytes = src_units <= dst_bytes && dst ? src_units * sizeof(u16) : 0;
  u64 produced = 0;
  if (bytes > 0) {
    void *end = StrConvert("UTF-16LE", encoding, src, bytes, dst, dst_bytes, 2);
    produced = static_cast<u64>(static_cast<char *>(end) - dst);
  }
  if (written) *written = produced;
  return SVC_OK;
}

u32 CharLower(u32 ch, i32 *out) {
  if (!out) return kNoOutput;
  *out = static_cast<i32>(ch >= 'A' && ch <= 'Z' ? ch | 0x20 : ch);
  return SVC_OK;
}

u32 CharUpper(u32 ch, i32 *out) {
  if (!out) return kNoOutput;
  *out = static_cast<i32>(ch >= 'a' && ch <= 'z' ? ch & ~0x20u : ch);
  return SVC_OK;
}

u32 StrNICompare(const char *a, const char *b, u64 n, u32, i32 *out) {
  if (!a || !b || !out) return SVC_INVALID_ARG;
  *out = StrNICmp(a, b, n);
  return SVC_OK;
}

u32 WideStrNICompare(const u16 *a, const u16 *b, u64 n, i32 *out) {
  if (!a || !b || !out) return SVC_INVALID_ARG;
  *out = Utf16StrNICmp(a, b, n);
  return SVC_OK;
}

}  // namespace engine_service
