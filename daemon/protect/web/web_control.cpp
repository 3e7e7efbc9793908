// The web-control manager, its rules and log records, and the process-wide
// holder the URL check asks for verdicts.
#include "daemon/protect/web_control.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/protect/web/parental_page.h"
#include "daemon/protect/web/web_control_manager.h"
#include "daemon/settings/json_path.h"
#include "platform/event_log.h"
#include "platform/param_struct.h"

namespace {

// Decides on URLs by configured web-control rules and logs the outcome. At attach a holder
// receives a started manager, whose profiles turn each enabled JSON rule into an entry that
// matches either URL patterns or category ids. Outside calls reach the manager through the
// process-wide holder: they take a reference under the shared lock, work without the lock, and
// drop the reference. Replacing, switching or releasing the holder's content takes the same lock
// exclusively.
constexpr u32 kSettingsValueEvent = 0x1410000A;
constexpr u32 kNoMemoryEvent = 0x14100002;
constexpr int kUrlRule = 0;
constexpr int kCategoryRule = 1;

void event(u32 id) { event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, id); }

void line(unsigned verbosity, unsigned above, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void line(unsigned verbosity, unsigned above, const char *format, ...) {
  // The limit is exclusive: a line with above 1 needs verbosity 2, one with above 4 needs 5.
  if (verbosity <= above) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes in as an argument, not as the format, because patterns may contain
  // percent signs.
  event_log_printf(13, 1, "error", "%s", text);
}

// The holder and the lock that keeps it alive while a caller takes a
// reference from it; decisions run on their reference, outside the lock.
std::shared_mutex g_holder_lock;
// Read and written only under g_holder_lock. It may be set yet hold no manager, when starting
// failed or web control was switched off.
RefCounterWcm *g_holder = nullptr;

// Returns a manager with a reference that the caller must Unref, or null when there is no holder
// or it is empty.
WebControlManager *held_manager() {
  std::shared_lock<std::shared_mutex> hold(g_holder_lock);
  RefObj *held = g_holder ? g_holder->Get() : nullptr;
  auto *manager = dynamic_cast<WebControlManager *>(held);
  // An object of another type cannot be returned, so its reference is dropped here.
  if (held && !manager) held->Unref();
  return manager;
}

// A started manager in holder, or the holder left empty.
void start_into(RefCounterWcm *holder) {
  auto *manager = new WebControlManager;
  holder->Set(manager);
  if (!manager->Start()) holder->Set(nullptr);
}

// The NUL-terminated text at an offset of the record, or none.
const char *text_at(const buffer *record, u32 offset) {
  const size_t length = BufferLength(record);
  if (offset == 0 || offset >= length) return nullptr;
  const char *at = BufferData(record) + offset;
  return memchr(at, 0, length - offset) ? at : nullptr;
}

// The UTF-16 account at offset in the locale's encoding; false when it does
// not end inside the record or cannot be converted.
bool account_at(const buffer *record, u32 offset, std::string *out) {
  const size_t length = BufferLength(record);
  if (offset == 0 || offset >= length) return false;
  std::vector<u16> units;
  // Units are copied with memcpy because the offset may be odd. The walk ends at the first zero
  // unit or when fewer than two bytes remain.
  for (size_t at = offset; at + 2 <= length; at += 2) {
    u16 unit;
    memcpy(&unit, BufferData(record) + at, sizeof unit);
    units.push_back(unit);
    if (unit == 0) break;
  }
  // Without a zero as last unit the text ran to the record's end and is refused.
  if (units.empty() || units.back() != 0) return false;
  // Room for the longest character of the locale per unit; the count includes the terminator.
  buffer *text = BufferNew(units.size() * MB_CUR_MAX + 33);
  if (!text) return false;
  const bool converted = BufferAppendUtf16AsText(text, units.data()) != nullptr;
  if (converted) out->assign(BufferData(text), BufferLength(text));
  BufferFree(text);
  return converted;
}

// Copies the text with its NUL and stores its offset. at must not point into log itself, as the
// append may grow it.
void append_text(CParamStructHelper<WEBCTL_LOG_RECORD_HEADER> *log, const char *text, u32 *at) {
  const long offset = log->Append(text, strlen(text) + 1);
  *at = offset > 0 ? static_cast<u32>(offset) : 0;
}

}  // namespace

// Reads the list that fits the rule's type. A rule with an unknown type or no list still becomes
// an entry, but one that matches nothing.
WebControlManager::WebctlEntry::WebctlEntry(json_t *rule) : ParentalEntry(rule) {
  if (type != kUrlRule && type != kCategoryRule) {
    event(kSettingsValueEvent);
    return;
  }
  json_t *values = json_object_get(rule, type == kUrlRule ? "urls" : "categories");
  if (!values) {
    event(kSettingsValueEvent);
    return;
  }
  size_t index;
  json_t *value;
  json_array_foreach(values, index, value) {
    if (type == kUrlRule) {
      if (!json_is_string(value)) {
        event(kNoMemoryEvent);
        return;
      }
      const std::string pattern = json_string_value(value);
      // Duplicates are dropped and the configured order is kept, which matters because MatchUrl
      // reports the first pattern found.
      if (std::find(patterns_.begin(), patterns_.end(), pattern) == patterns_.end())
        patterns_.push_back(pattern);
    } else {
      const u32 id = static_cast<u32>(json_integer_value(value));
      if (std::find(categories_.begin(), categories_.end(), id) == categories_.end())
        categories_.push_back(id);
    }
  }
}

// Plain, case-sensitive substring search over the patterns. The returned text belongs to this
// entry and must not outlive it.
const char *WebControlManager::WebctlEntry::MatchUrl(const char *url, unsigned verbosity) const {
  if (type != kUrlRule) {
    line(verbosity, 4, "error: no url type, type=%d", type);
    return nullptr;
  }
  if (!url) {
    line(verbosity, 4, "error: no url");
    event(kSettingsValueEvent);
    return nullptr;
  }
  // The rules look at the caller's text in place: no copy per rule.
  const std::string_view text = url;
  const size_t query = text.find('?');
  const size_t fragment = text.find('#');
  for (const std::string &pattern : patterns_) {
    line(verbosity, 1, "to %s", pattern.c_str());
    const size_t found = text.find(pattern);
    if (found == std::string_view::npos) continue;
    // The first match ends before a mark when any match does.
    const size_t end = found + pattern.size();
    if (query != std::string_view::npos && end <= query) {
      line(verbosity, 1, "MATCH query %s", pattern.c_str());
    } else if (fragment != std::string_view::npos && end <= fragment) {
      line(verbosity, 1, "MATCH fragment %s", pattern.c_str());
    } else {
      line(verbosity, 1, "MATCH %s", pattern.c_str());
    }
    return pattern.c_str();
  }
  return nullptr;
}

bool WebControlManager::WebctlEntry::IsCategory(u16 id, unsigned verbosity) const {
  line(verbosity, 1, "isCategory %hd", static_cast<short>(id));
  if (type != kCategoryRule) {
    line(verbosity, 4, "error: no category type, type=%d", type);
    return false;
  }
  // The id is widened, not the stored value cut, so a stored 65537 never matches id 1.
  for (u32 stored : categories_) {
    if (stored == id) {
      line(verbosity, 1, "MATCH %d", static_cast<int>(id));
      return true;
    }
    line(verbosity, 1, "to %d", static_cast<int>(stored));
  }
  return false;
}

// Looks for the first of the URL's category ids that this rule lists and reports that one alone.
// The word at 4 is the number of ids, the word at 8 the offset of the first.
bool WebControlManager::WebctlEntry::MatchCategories(const buffer *url_categories,
                                                     CategoryMatch *match,
                                                     unsigned verbosity) const {
  if (!url_categories) {
    event(kSettingsValueEvent);
    return false;
  }
  match->count = 0;
  match->items = nullptr;
  const u32 count = exchange_word(url_categories, 4);
  const u32 ids = exchange_word(url_categories, 8);
  const size_t length = BufferLength(url_categories);
  for (u32 i = 0; i < count; ++i) {
    // The walk stays inside the answer.
    const size_t at = static_cast<size_t>(ids) + 2 * static_cast<size_t>(i);
    // With ids at 12, a count of 3 and a length of 16, the ids at 12 and 14 are read and the
    // third, which would end at 18, stops the walk.
    if (at + 2 > length) break;
    u16 id;
    memcpy(&id, BufferData(url_categories) + at, sizeof id);
    if (!IsCategory(id, verbosity)) continue;
    auto *item = static_cast<CategoryState *>(calloc(1, sizeof(CategoryState)));
    if (!item) {
      event(kNoMemoryEvent);
      return true;
    }
    item->category_id = id;
    // Action 0 becomes state 1 and any other action state 0; LogDecision reads state 0 as blocked.
    // The item is not freed here but leaves through match.
    item->state = action == 0 ? 1 : 0;
    match->items = item;
    match->count = 1;
    return true;
  }
  return false;
}

WebControlManager::CEWebctlProfiles::CEWebctlProfiles(const char *path) : CEProfiles(path) {
  size_t index;
  json_t *rule;
  json_array_foreach(Value(), index, rule) {
    // Starts as false, so a rule without the "enabled" key is left out.
    bool enabled = false;
    json_get_bool_checked(json_object_get(rule, "enabled"), &enabled);
    if (enabled) profiles_add_entry(this, new WebctlEntry(rule));
  }
}

// On false the profiles are not built, and start_into empties the holder again.
bool WebControlManager::Start() {
  if (!StartWithVerbose("plugins.webctl.enabled", "plugins.webctl.verbose")) return false;
  delete profiles_;
  profiles_ = new CERefCounter<CEWebctlProfiles>("plugins.webctl.profiles", nullptr, nullptr,
                                                 true);
  return true;
}

WebControlManager::~WebControlManager() { delete profiles_; }

// Turns a decision's exchange record into a log record. A kind that is neither category nor
// exception is still logged, with severity and group only.
void WebControlManager::LogDecision(const buffer *record, int severity, const char *group) {
  CParamStructHelper<WEBCTL_LOG_RECORD_HEADER> log;
  if (!log.Header()) return;
  // Filled as a local copy and laid over the record's own header after the last append, so no
  // pointer into the growing record is needed.
  WEBCTL_LOG_RECORD_HEADER header{};
  header.header_size = sizeof header;
  header.severity = static_cast<u32>(severity);
  if (group) {
    append_text(&log, group, &header.group);
    append_text(&log, group, &header.group_copy);
  }
  const u32 kind = exchange_word(record, EXCHANGE_KIND);
  std::string account;
  bool with_account = false;
  if (kind == CategoryKind()) {
    const u32 items = exchange_word(record, CATEGORY_STATE_OFFSET);
    const u32 count = exchange_word(record, CATEGORY_STATE_COUNT);
    // Only the first state is logged, and it must lie wholly inside the record; otherwise the code
    // stays 0.
    if (items != 0 && count > 0 &&
        static_cast<size_t>(items) + sizeof(CategoryState) <= BufferLength(record)) {
      CategoryState first;
      memcpy(&first, BufferData(record) + items, sizeof first);
      header.code = first.state == 0 ? WEBCTL_BLOCKED_BY_CATEGORY : WEBCTL_ALLOWED_BY_CATEGORY;
      header.category_id = first.category_id;
      if (const char *url = text_at(record, exchange_word(record, EXCHANGE_URL)))
        append_text(&log, url, &header.url);
      // Stores an offset to an empty text, where a 0 would mean no pattern at all.
      append_text(&log, "", &header.pattern);
      with_account = account_at(record, exchange_word(record, EXCHANGE_ACCOUNT), &account);
    }
  } else if (kind == ExceptionKind()) {
    header.code = exchange_word(record, EXCEPTION_STATE) == 0 ? WEBCTL_BLOCKED_BY_EXCEPTION
                                                              : WEBCTL_ALLOWED_BY_EXCEPTION;
    if (const char *url = text_at(record, exchange_word(record, EXCHANGE_URL)))
      append_text(&log, url, &header.url);
    if (const char *pattern = text_at(record, exchange_word(record, EXCEPTION_PATTERN)))
      append_text(&log, pattern, &header.pattern);
    with_account = account_at(record, exchange_word(record, EXCHANGE_ACCOUNT), &account);
  }
  // An account that is missing or cannot be converted leaves both of its offsets at 0.
  if (with_account) {
    append_text(&log, account.c_str(), &header.account);
    append_text(&log, account.c_str(), &header.account_copy);
  }
  memcpy(log.Header(), &header, sizeof header);
  disklog_write(DISKLOG_SLOT_WEB_CONTROL, log.Data(), static_cast<u32>(log.Length()));
}

void webctl_attach() {
  if (!runtime_settings_get_bool("features.webctl.enabled", false)) return;
  auto *holder = new RefCounterWcm;
  // Started before the lock is taken, so callers are not held up meanwhile. The holder is
  // installed even when starting failed, which lets webctl_set_enabled try again later.
  start_into(holder);
  std::unique_lock<std::shared_mutex> hold(g_holder_lock);
  delete g_holder;
  g_holder = holder;
}

// Does nothing without a holder, that is, when the feature was off at attach. Starting happens
// under the exclusive lock here, so it must not call back into functions that take the lock.
void webctl_set_enabled(bool enable) {
  std::unique_lock<std::shared_mutex> hold(g_holder_lock);
  if (!g_holder) return;
  RefObj *held = g_holder->Get();
  if (!held && enable) start_into(g_holder);
  if (held && !enable) g_holder->Set(nullptr);
  // Returns the reference from Get; until then the manager stays alive even after Set has emptied
  // the holder.
  if (held) held->Unref();
}

void webctl_refresh() {
  if (WebControlManager *manager = held_manager()) {
    parental_module_refresh(manager);
    manager->Unref();
  }
}

bool webctl_is_enabled() {
  WebControlManager *manager = held_manager();
  if (!manager) return false;
  const bool enabled = manager->IsEnabled();
  manager->Unref();
  return enabled;
}

// Answers 0 and leaves page untouched when there is no manager. Its own reference keeps the
// manager alive if webctl_release runs during the decision.
u32 webctl_decide(const char *url, const void *unused, const char *user, const char *group,
                  buffer *page) {
  WebControlManager *manager = held_manager();
  if (!manager) return 0;
  const u32 verdict = manager->Decide(url, unused, user, group, page);
  manager->Unref();
  return verdict;
}

// The exclusive lock waits for callers still taking a reference. Clearing the pointer makes later
// calls find no manager and allows another attach.
void webctl_release() {
  std::unique_lock<std::shared_mutex> hold(g_holder_lock);
  delete g_holder;
  g_holder = nullptr;
}
