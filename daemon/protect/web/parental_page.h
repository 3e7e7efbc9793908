// The exchange record that describes a parental decision to the engine's
// parental module and to the web-control log, and the block page: rendered
// by the module from the product's style sheet or from the record, the
// language filled in, a short fixed text when rendering fails.
#pragma once

#include "daemon/protect/web/parental_manager.h"
#include "platform/buffer.h"
#include "platform/types.h"

// Record kinds.
enum : u32 {
  EXCHANGE_CATEGORY = 1,
  EXCHANGE_EXCEPTION = 2,
  EXCHANGE_CLEAN_CATEGORY = 3,
  EXCHANGE_CLEAN_EXCEPTION = 4,
  EXCHANGE_WARNING_CATEGORY = 5,
  EXCHANGE_WARNING_EXCEPTION = 6,
};

// Header offsets of the record's fields: the common part, then the
// exception layout (32-byte header) and the category layout (40 bytes).
enum : u32 {
  EXCHANGE_HDR_SIZE = 0,
  EXCHANGE_KIND = 4,
  EXCHANGE_LAYOUT_HDR_SIZE = 8,
  EXCHANGE_URL = 12,
  EXCHANGE_ACCOUNT = 16,
  EXCEPTION_PATTERN = 20,
  EXCEPTION_STATE = 24,
  EXCEPTION_AGE = 28,
  EXCEPTION_HEADER_SIZE = 32,
  CATEGORY_STATE_COUNT = 20,
  CATEGORY_STATE_OFFSET = 24,
  CATEGORY_BLOB_OFFSET = 28,
  CATEGORY_BLOB_SIZE = 32,
  CATEGORY_AGE = 36,
  CATEGORY_HEADER_SIZE = 40,
};

constexpr const char kEmergencyPage[] = "Blocked (Emergency Text)";
constexpr const char kFatalPage[] = "Unexpected fatal error in parental control";

// Exception record of the manager's exception kind: URL, the matched
// pattern and the account (UTF-16; none: empty); state 1 allowed, 0
// blocked. None when memory ran out.
buffer *exception_record_build(ParentalManager *manager, const char *url, const char *user,
                               u32 age, const char *pattern, u32 state);
// Category record of the manager's category kind: URL, account, the
// answer's URL-result blob (when it lies inside the answer) and the match's
// items.
buffer *category_record_build(ParentalManager *manager, const char *url, const char *user,
                              u32 age, const buffer *url_categories, const CategoryMatch *match);
void exchange_record_dump(ParentalManager *manager, const buffer *record);

// The block page into page: from the style sheet first, else from the
// record; 768, or 0 when memory for the page ran out.
u32 block_page_render(ParentalManager *manager, const buffer *record, buffer *page);
u32 block_page_render_from_record(ParentalManager *manager, const buffer *record, buffer *page);
// Appends text; 768 even when that fails.
u32 block_page_emergency(ParentalManager *manager, const char *text, buffer *page);
u32 block_page_fatal(ParentalManager *manager, buffer *page);

// The u32 at offset of a record (0 past its end).
u32 exchange_word(const buffer *record, size_t offset);
