// Exchange records and block pages of parental decisions.
#include "daemon/protect/web/parental_page.h"

#include <cstring>
#include <vector>

#include "daemon/scan/scanner_profiles.h"
#include "daemon/services/process_info.h"
#include "engine/host/engine_parental_calls.h"
#include "platform/event_log.h"
#include "platform/oom.h"

namespace {

// Builds the binary records that describe a decision and makes the page shown for a block. A
// record is a header of 32-bit words followed by texts and data found by byte offset;
// exchange_word reads such words back. block_page_render has the engine's module make a page from
// the style sheet and turns to block_page_render_from_record when that fails; both then fill in
// the language id, with more room when asked. Other failures end in a fixed text and still block,
// but a failed reservation of page room in block_page_render allows.
constexpr u32 kCommonHeaderSize = 8;
constexpr size_t kTemplateBlockHeader = 12;
// Room offered to the module for a page from the style sheet.
constexpr size_t kTemplatePageRoom = 64 * 1024;
constexpr size_t kRecordWorkSize = 8192;
// Expansions that ask for more room once more re-render at most this often.
constexpr int kRenderAttempts = 4;
constexpr int kLangIdTooSmall = 18002;

void debug(ParentalManager *manager, const char *text) {
  if (manager->Verbosity()) event_log_printf(13, 1, "error", "%s", text);
}

void put(buffer *record, size_t offset, u32 value) {
  memcpy(BufferData(record) + offset, &value, sizeof value);
}

// The record builders reserve their space first and return null if that fails. An append that
// fails later goes to qor_out_of_memory instead, as the header's offsets would no longer be true.
void append_or_abort(buffer *record, const void *bytes, size_t n) {
  if (!BufferAppend(record, bytes, n)) qor_out_of_memory();
}

// The user name in UTF-16LE with its terminator (empty for none).
void append_account(buffer *record, const char *user) {
  // Even an empty name adds its terminator, so an unchanged length means that the append failed.
  const size_t before = BufferLength(record);
  BufferAppendStringUtf16(record, user ? user : "");
  if (BufferLength(record) == before) qor_out_of_memory();
}

// The blob of the module's answer, when it lies inside the answer.
struct Blob {
  const char *bytes;
  u32 size;
};

Blob answer_blob(const buffer *url_categories) {
  const u32 size = exchange_word(url_categories, 12);
  const u32 offset = exchange_word(url_categories, 16);
  const size_t length = url_categories ? BufferLength(url_categories) : 0;
  // The offset is checked first, so length - offset cannot wrap. In an answer of 126 bytes with
  // the blob at 26, a size of 100 fits and 101 does not. The result points into the answer, which
  // must outlive it.
  if (size == 0 || offset > length || size > length - offset) return {nullptr, 0};
  return {BufferData(url_categories) + offset, size};
}

const char *kind_name(u32 kind) {
  static const char *const kNames[] = {"category", "exception", "clean_category",
                                       "clean_exception", "warning_category",
                                       "warning_exception"};
  return kind >= 1 && kind <= 6 ? kNames[kind - 1] : "unknown";
}

// The NUL-terminated text at an offset of the record, or none.
const char *record_text(const buffer *record, u32 offset) {
  const size_t length = BufferLength(record);
  // Offset 0 is the header itself and so counts as no text. The search for the NUL stays inside
  // the record, so an unterminated tail gives none instead of being read past its end.
  if (offset == 0 || offset >= length) return nullptr;
  const char *at = BufferData(record) + offset;
  return memchr(at, 0, length - offset) ? at : nullptr;
}

// The language id filled into the length bytes at text within room bytes:
// 0 with the new length in *length, kLangIdTooSmall with the room needed in
// *room, or another failure.
int expand(char *text, unsigned *room, unsigned *length) {
  // The call takes the room in size and leaves there either the new length or the room needed,
  // depending on its result. Working on a copy keeps *room and *length unchanged on other
  // failures.
  unsigned size = *room;
  const int result = append_langid_variable(text, &size, *length);
  if (result == 0) *length = size;
  if (result == kLangIdTooSmall) *room = size;
  return result;
}

}  // namespace

// A null record, or a word that does not lie wholly inside the record, reads as 0, which the
// callers here take as no text, no blob or no items. The copy also works for unaligned offsets.
u32 exchange_word(const buffer *record, size_t offset) {
  u32 value = 0;
  if (record && offset + sizeof value <= BufferLength(record))
    memcpy(&value, BufferData(record) + offset, sizeof value);
  return value;
}

// Lays out header, URL, pattern and account in that order and returns a record the caller frees,
// or null when its memory cannot be had. With a 32-byte header, a URL of 9 characters and a
// pattern of 1, the pattern starts at 42 and the account at 44.
buffer *exception_record_build(ParentalManager *manager, const char *url, const char *user,
                               u32 age, const char *pattern, u32 state) {
  buffer *record = BufferNew(0);
  if (!record) return nullptr;
  const size_t url_length = strlen(url);
  const size_t pattern_length = strlen(pattern);
  const size_t user_length = user ? strlen(user) : 0;
  // Two bytes for each byte of the name are enough if it is UTF-8, because no character takes more
  // than twice as many bytes in UTF-16.
  if (BufferReserve(record, EXCEPTION_HEADER_SIZE + url_length + 1 + pattern_length + 1 +
                                2 * user_length + 2) != 0) {
    BufferFree(record);
    return nullptr;
  }
  const u32 pattern_at = static_cast<u32>(EXCEPTION_HEADER_SIZE + url_length + 1);
  const u32 account_at = static_cast<u32>(pattern_at + pattern_length + 1);
  // The eight words must fill exactly EXCEPTION_HEADER_SIZE bytes, since the offsets are counted
  // from that constant. The account's offset stands before the pattern's although its text comes
  // last.
  const u32 header[8] = {kCommonHeaderSize,     manager->ExceptionKind(), EXCEPTION_HEADER_SIZE,
                         EXCEPTION_HEADER_SIZE, account_at,               pattern_at,
                         state,                 age};
  append_or_abort(record, header, sizeof header);
  append_or_abort(record, url, url_length + 1);
  append_or_abort(record, pattern, pattern_length + 1);
  append_account(record, user);
  return record;
}

// Copies the blob and the matched items into the record, so the answer and the match may be freed
// once it returns. A null match gives a record without items.
buffer *category_record_build(ParentalManager *manager, const char *url, const char *user,
                              u32 age, const buffer *url_categories, const CategoryMatch *match) {
  buffer *record = BufferNew(0);
  if (!record) return nullptr;
  const Blob blob = answer_blob(url_categories);
  const size_t url_length = strlen(url);
  const size_t user_length = user ? strlen(user) : 0;
  const u32 count = match ? match->count : 0;
  if (BufferReserve(record, CATEGORY_HEADER_SIZE + url_length + 1 + 2 * user_length + 2 +
                                blob.size + sizeof(CategoryState) * count) != 0) {
    BufferFree(record);
    return nullptr;
  }
  // The two zeros hold the places of the blob and state offsets, which are known only after the
  // account has been converted.
  u32 header[10] = {kCommonHeaderSize, manager->CategoryKind(), CATEGORY_HEADER_SIZE,
                    CATEGORY_HEADER_SIZE,
                    static_cast<u32>(CATEGORY_HEADER_SIZE + url_length + 1),
                    count, 0, 0, blob.size, age};
  append_or_abort(record, header, sizeof header);
  append_or_abort(record, url, url_length + 1);
  append_account(record, user);
  // The blob follows the account as converted, whatever its length.
  const u32 blob_at = static_cast<u32>(BufferLength(record));
  // With a 40-byte header, a URL of 9 characters and the user "bob", the account fills bytes 50 to
  // 57 and the blob starts at 58; if it has 100 bytes, the items start at 158. Nothing pads the
  // items to an aligned offset, so a reader should copy them out.
  put(record, CATEGORY_BLOB_OFFSET, blob_at);
  put(record, CATEGORY_STATE_OFFSET, blob_at + blob.size);
  if (blob.size) append_or_abort(record, blob.bytes, blob.size);
  for (u32 i = 0; i < count; ++i) append_or_abort(record, &match->items[i], sizeof(CategoryState));
  return record;
}

// A kind other than category or exception gets only the two common lines, as the layout of the
// rest depends on the kind.
void exchange_record_dump(ParentalManager *, const buffer *record) {
  auto line = [](const char *format, auto... values) {
    event_log_printf(13, 1, "error", format, values...);
  };
  const u32 kind = exchange_word(record, EXCHANGE_KIND);
  line("m_nHdrSize=%zd", static_cast<ssize_t>(exchange_word(record, EXCHANGE_HDR_SIZE)));
  line("m_ePostProcessInfoType=%d/%s", static_cast<int>(kind), kind_name(kind));
  auto text = [record](u32 offset) {
    const char *t = record_text(record, offset);
    return t ? t : "(null)";
  };
  auto sized = [record](u32 offset) { return static_cast<ssize_t>(exchange_word(record, offset)); };
  if (kind == EXCHANGE_CATEGORY) {
    const u32 url = exchange_word(record, EXCHANGE_URL);
    const u32 count = exchange_word(record, CATEGORY_STATE_COUNT);
    const u32 items = exchange_word(record, CATEGORY_STATE_OFFSET);
    line("m_nHdrSizeCategory=%zd", sized(EXCHANGE_LAYOUT_HDR_SIZE));
    line("m_nUrlOffset=%zd/%s", static_cast<ssize_t>(url), text(url));
    line("m_nAccountOffset=%zd", sized(EXCHANGE_ACCOUNT));
    line("m_nCategoryStateCount=%zd", static_cast<ssize_t>(count));
    line("m_nCategoryStateOffset=%zd", static_cast<ssize_t>(items));
    for (u32 i = 0; i < count; ++i) {
      const size_t at = static_cast<size_t>(items) + sizeof(CategoryState) * i;
      // The count is read from the record, so the loop stops at the first item that would end
      // beyond the record's data.
      if (at + sizeof(CategoryState) > BufferLength(record)) break;
      CategoryState item;
      memcpy(&item, BufferData(record) + at, sizeof item);
      // The id is printed as a signed short, so 40000 shows as -25536.
      line("[%zd]m_wCategoryId=%hd", static_cast<ssize_t>(i), static_cast<short>(item.category_id));
      line("[%zd]m_eCategoryState=%d/%s", static_cast<ssize_t>(i), static_cast<int>(item.state),
           item.state ? "allowed" : "blocked");
    }
    line("m_nUrlResultBlobSize=%zd", sized(CATEGORY_BLOB_SIZE));
    line("m_nUrlResultBlobOffset=%zd", sized(CATEGORY_BLOB_OFFSET));
    line("m_dwAge=%d\n", static_cast<int>(exchange_word(record, CATEGORY_AGE)));
  } else if (kind == EXCHANGE_EXCEPTION) {
    const u32 url = exchange_word(record, EXCHANGE_URL);
    const u32 pattern = exchange_word(record, EXCEPTION_PATTERN);
    const u32 state = exchange_word(record, EXCEPTION_STATE);
    line("m_nHdrSizeException=%zd", sized(EXCHANGE_LAYOUT_HDR_SIZE));
    line("m_nUrlOffset=%zd/%s", static_cast<ssize_t>(url), text(url));
    line("m_nAccountOffset=%zd", sized(EXCHANGE_ACCOUNT));
    line("m_nUrlExceptionOffset=%zd/%s", static_cast<ssize_t>(pattern), text(pattern));
    line("m_eExceptionState=%d/%s", static_cast<int>(state), state ? "allowed" : "blocked");
    line("m_dwAge=%d\n", static_cast<int>(exchange_word(record, EXCEPTION_AGE)));
  }
}

// Needs neither the module nor a record, which lets the other paths end here when those fail.
u32 block_page_emergency(ParentalManager *, const char *text, buffer *page) {
  BufferAppendString(page, text);
  return PARENTAL_BLOCK;
}

u32 block_page_fatal(ParentalManager *manager, buffer *page) {
  return block_page_emergency(manager, kFatalPage, page);
}

u32 block_page_render(ParentalManager *manager, const buffer *record, buffer *page) {
  const buffer *style = manager->StyleText();
  const size_t style_length = style ? BufferLength(style) : 0;
  std::vector<char> block(kTemplateBlockHeader + style_length, '\0');
  // The block's size, the offset of the style sheet and a zero word. A sheet of 500 bytes gives
  // {512, 12, 0}, no sheet gives {12, 0, 0}.
  const u32 words[3] = {static_cast<u32>(block.size()),
                        style_length ? static_cast<u32>(kTemplateBlockHeader) : 0, 0};
  memcpy(block.data(), words, sizeof words);
  if (style_length) memcpy(block.data() + kTemplateBlockHeader, BufferData(style), style_length);

  if (BufferReserve(page, kTemplatePageRoom) != 0) {
    debug(manager, "ALLOW 'no memory for expand macro'");
    return PARENTAL_ALLOW;
  }
  // The module writes straight into the spare room behind the page's text. The length is raised
  // only once the result is known to fit, so the fallback below starts with the page's length
  // untouched.
  size_t rendered = 0;
  const u32 answer = engine_parental_page_from_template(
      ug_zorvs_scanner, block.data(), block.size(), BufferEnd(page), BufferSpare(page), &rendered);
  if (answer != 0 || rendered > BufferSpare(page))
    return block_page_render_from_record(manager, record, page);
  BufferAdjustLength(page, static_cast<ssize_t>(rendered));
  if (BufferLength(page) == 0) return PARENTAL_BLOCK;

  // The room is counted from the start of the page, so only the difference is reserved: a page of
  // 1000 bytes that needs 70000 asks for 69000 more. BufferData is called in each round because
  // reserving may move the text.
  for (int attempt = 0; attempt < kRenderAttempts; ++attempt) {
    const unsigned length = static_cast<unsigned>(BufferLength(page));
    unsigned room = static_cast<unsigned>(length + BufferSpare(page));
    unsigned expanded = length;
    const int result = expand(BufferData(page), &room, &expanded);
    if (result == 0) {
      // BufferAdjustLength takes a change, not a new length, and the change is negative if the
      // expansion made the text shorter.
      BufferAdjustLength(page, static_cast<ssize_t>(expanded) - static_cast<ssize_t>(length));
      return PARENTAL_BLOCK;
    }
    if (result != kLangIdTooSmall) break;
    if (BufferReserve(page, room - length) != 0) {
      debug(manager, "ALLOW 'no memory for expand macro'");
      return PARENTAL_ALLOW;
    }
  }
  debug(manager, "FATAL 'replace name'");
  return block_page_emergency(manager, kEmergencyPage, page);
}

// Renders into a work buffer of its own and appends to the page only when the text is complete, so
// a failed attempt leaves no partial text before the emergency page.
u32 block_page_render_from_record(ParentalManager *manager, const buffer *record, buffer *page) {
  std::vector<char> work;
  work.resize(kRecordWorkSize);
  if (manager->Verbosity() > 3) exchange_record_dump(manager, record);
  u32 size = 0;
  for (int attempt = 0; attempt < kRenderAttempts; ++attempt) {
    u32 answer = engine_parental_page_from_record(ug_zorvs_scanner, BufferData(record),
                                                  BufferLength(record), work.data(), &size);
    if (answer == PARENTAL_RESULT_TOO_SMALL) {
      // The module stored the size it needs; the work buffer is replaced.
      work.assign(size, '\0');
      answer = engine_parental_page_from_record(ug_zorvs_scanner, BufferData(record),
                                                BufferLength(record), work.data(), &size);
    }
    // The size is compared with the buffer as it is now, since the expansion and the final append
    // both read that many bytes from it.
    if (answer != 0 || size > work.size()) {
      debug(manager, "FATAL 'generate page'");
      return block_page_emergency(manager, kEmergencyPage, page);
    }
    unsigned room = static_cast<unsigned>(work.size());
    unsigned length = size;
    const int result = expand(work.data(), &room, &length);
    // Replacing the buffer wipes the rendered text, so the next round has the module write the
    // page again, with size set to the new buffer's. For example, a page of 5000 bytes in a buffer
    // of 5000 whose expansion asks for 5010 is rendered again into 5010 bytes.
    if (result == kLangIdTooSmall) {
      work.assign(room, '\0');
      size = room;
      continue;
    }
    if (result != 0) {
      debug(manager, "FATAL 'replace name'");
      return block_page_emergency(manager, kEmergencyPage, page);
    }
    BufferAppend(page, work.data(), length);
    return PARENTAL_BLOCK;
  }
  // Reached when the last permitted attempt still asked for more room; the bound keeps a growing
  // demand from looping for ever.
  debug(manager, "FATAL 'replace name'");
  return block_page_emergency(manager, kEmergencyPage, page);
}
