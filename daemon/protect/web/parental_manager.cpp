// The parental-control decision over a manager's rules.
#include "daemon/protect/web/parental_manager.h"

#include <cstring>
#include <vector>

#include "daemon/core/system_info.h"
#include "daemon/protect/web/parental_page.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/services/process_info.h"
#include "daemon/settings/json_path.h"
#include "engine/host/engine_parental_calls.h"
#include "engine/host/engine_url_calls.h"
#include "platform/event_log.h"

namespace {

// Decides whether a user may open a URL by walking a profile set in order until a rule takes a
// decision. StartWithVerbose checks the engine's module flags and refreshes the module. Decide
// allows early when the manager is disabled, the URL is globally white-listed or the set is empty;
// otherwise it tries URL rules by pattern and category rules by the module's answer, fetched at
// most once per decision. The four action functions build an exchange record, hand it to
// LogDecision and, for a block, have the page rendered. Category fetches take turns under the
// manager's category lock.
constexpr u32 kParentalModuleFlag = 0x200;
constexpr u32 kTranslatorModuleFlag = 0x400;
constexpr u32 kAnswerHeaderSize = 20;
constexpr size_t kAnswerLimit = 1u << 20;
constexpr u32 kNoMemoryEvent = 0x14100002;
constexpr u32 kCategoriesNoMemoryEvent = 0x1510009F;
constexpr u32 kMatchHeader = 12;
constexpr size_t kLoggedInUserSize = 128;

void debug_if(unsigned verbosity, const char *text) {
  if (verbosity) event_log_printf(13, 1, "error", "%s", text);
}

i32 integer_member(json_t *rule, const char *name) {
  return static_cast<i32>(json_get_integer_checked(json_object_get(rule, name)));
}

// The ids start at byte 20 and the blob follows them at 20 + 2n: n = 3 and b = 100 give {20, 3,
// 20, 100, 26}. The buffer must already hold these 20 bytes.
void write_answer_header(buffer *answer, u32 n, u32 b) {
  const u32 header[5] = {kAnswerHeaderSize, n, kAnswerHeaderSize, b, kAnswerHeaderSize + 2 * n};
  memcpy(BufferData(answer), header, sizeof header);
}

// The answer's buffer at exactly total bytes.
bool size_answer(buffer *answer, size_t total) {
  const size_t length = BufferLength(answer);
  // BufferGrow takes the increase, not the new total.
  if (total > length) return BufferGrow(answer, total - length) == 0;
  BufferTruncate(answer, total);
  return true;
}

// Takes over the record and frees it after logging. The blocking actions still need theirs for the
// page, so they call LogDecision themselves and free it later.
void log_record(ParentalManager *manager, buffer *record, int severity, const char *group) {
  manager->LogDecision(record, severity, group);
  BufferFree(record);
}

}  // namespace

ParentalManager::ParentalEntry::ParentalEntry(json_t *rule)
    : ProfilesEntry(rule),
      action(integer_member(rule, "action")),
      type(integer_member(rule, "type")) {}

ParentalManager::ParentalManager() : style_(read_install_file("block.css")) {}

ParentalManager::~ParentalManager() {
  if (style_) BufferFree(style_);
  delete verbosity_;
}

bool ParentalManager::StartWithVerbose(const char *enable_path, const char *verbose_path) {
  if (!WatchEnabled(enable_path)) return false;
  // The scanner and both module flags are checked before the refresh, which calls into that
  // scanner. The refresh's result does not affect whether the start succeeds.
  if (!ug_zorvs_scanner || !engine_has_module_flag(ug_zorvs_scanner, kParentalModuleFlag) ||
      !engine_has_module_flag(ug_zorvs_scanner, kTranslatorModuleFlag))
    return false;
  parental_module_refresh(this);
  // A repeated start replaces the earlier watch, which would leak without this delete.
  delete verbosity_;
  verbosity_ = new CERefCounter<CEUint32>(verbose_path, nullptr, nullptr, true);
  return true;
}

u32 ParentalManager::Verbosity() { return plugin_number(verbosity_); }

u32 ParentalManager::Decide(const char *url, const void *, const char *user, const char *group,
                            buffer *page) {
  if (Verbosity()) event_log_printf(13, 1, "error", "url=%s", url ? url : "(null)");
  if (!IsEnabled()) {
    debug_if(Verbosity(), "ALLOW 'no initialized or no enabled'");
    return PARENTAL_ALLOW;
  }
  u8 listed = 0;
  // The global list counts only when the lookup itself succeeds; after a failed lookup the rules
  // decide.
  if (engine_parental_white_listed(ug_zorvs_scanner, url, &listed) == 0 && listed) {
    debug_if(Verbosity(), "ALLOW 'global white list'");
    return PARENTAL_ALLOW;
  }
  // Declared at function level because user may point into it until the last rule has been tried.
  char logged_in[kLoggedInUserSize];
  if (!user && logged_in_user_name(logged_in, sizeof logged_in)) user = logged_in;
  if (Verbosity())
    event_log_printf(13, 1, "error", "user=%s group=%s", user ? user : "(null)",
                     group ? group : "(null)");

  // The reference from Get is held for the whole walk, since entries and their patterns are used
  // throughout it. Each return below this point has to drop it first.
  RefObj *held = Profiles() ? Profiles()->Get() : nullptr;
  auto *profiles = dynamic_cast<CEProfiles *>(held);
  if (!profiles || profiles->Entries().empty()) {
    if (held) held->Unref();
    debug_if(Verbosity(), "ALLOW 'no entries for user/group'");
    return PARENTAL_ALLOW;
  }
  buffer *categories = BufferNew(0);
  if (!categories) {
    debug_if(Verbosity(), "FATAL 'no memory'");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoMemoryEvent);
    profiles->Unref();
    return block_page_fatal(this, page);
  }
  bool fetched = false;
  bool decided = false;
  u32 verdict = PARENTAL_ALLOW;
  // The order of the entries is their precedence: the first rule that decides ends the walk, and a
  // rule that does not concern the user or the URL is passed over.
  for (ProfilesEntry *plain : profiles->Entries()) {
    auto *entry = dynamic_cast<ParentalEntry *>(plain);
    if (!entry) continue;
    const unsigned verbosity = Verbosity();
    if (!entry->Matches(user, group, user_groups_get(&user_groups_, user), verbosity)) continue;
    if (entry->type == 0) {
      const char *pattern = entry->MatchUrl(url, verbosity);
      if (!pattern) continue;
      if (entry->action == 0) {
        verdict =
            allow_by_exception(this, url, entry->severity, user, group, kParentalAge, pattern);
      } else if (entry->action == 1) {
        verdict = block_by_exception(this, url, entry->severity, user, group, kParentalAge,
                                     pattern, page);
      } else {
        continue;
      }
      decided = true;
      break;
    }
    if (entry->type != 1) continue;
    // The module is asked only when the first category rule is reached, so URL rules ahead of it
    // can decide without it. After a no-auth answer the category rules run on what the buffer
    // holds and the module is not asked again; any other failure ends the walk with the fatal
    // page, whatever rules are left.
    if (!fetched) {
      const u32 result = fetch_url_categories(this, url, categories);
      if (result == PARENTAL_RESULT_NO_AUTH) {
        debug_if(Verbosity(), "WARNING 'no auth'");
      } else if (result != 0) {
        debug_if(Verbosity(), "FATAL 'no categories'");
        verdict = block_page_fatal(this, page);
        decided = true;
        break;
      }
      fetched = true;
    }
    // The actions read the items while building their record, so the free below must come after
    // them. It also runs for a rule that did not match, where a null pointer does no harm.
    CategoryMatch match{kMatchHeader, 0, nullptr};
    const bool matched = entry->MatchCategories(categories, &match, Verbosity());
    if (matched && entry->action == 0) {
      verdict = allow_by_category(this, url, entry->severity, user, group, kParentalAge,
                                  categories, &match);
      decided = true;
    } else if (matched && entry->action == 1) {
      verdict = block_by_category(this, url, entry->severity, user, group, kParentalAge,
                                  categories, &match, page);
      decided = true;
    }
    free(match.items);
    if (decided) break;
  }
  if (!decided) debug_if(Verbosity(), "ALLOW 'no rule match'");
  BufferFree(categories);
  profiles->Unref();
  return verdict;
}

// Asks at most twice. The first call offers only the 20-byte header; on a too-small answer the
// wanted counts are read from bytes 4 and 12, and the second call gets a buffer of that size. The
// lock covers both calls. A failed allocation is also reported as too small, which Decide treats
// as a failure to get categories.
u32 fetch_url_categories(ParentalManager *manager, const char *url, buffer *url_categories) {
  std::lock_guard<std::mutex> hold(manager->CategoryLock());
  if (!size_answer(url_categories, kAnswerHeaderSize)) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kCategoriesNoMemoryEvent);
    return PARENTAL_RESULT_TOO_SMALL;
  }
  write_answer_header(url_categories, 0, 0);
  const u32 answer = engine_parental_categories(ug_zorvs_scanner, url, BufferData(url_categories));
  if (answer != PARENTAL_RESULT_TOO_SMALL) return answer;
  u32 n = 0, b = 0;
  memcpy(&n, BufferData(url_categories) + 4, sizeof n);
  memcpy(&b, BufferData(url_categories) + 12, sizeof b);
  // Checked before growing: what the module asks for stays within 1 MiB.
  const u64 total = kAnswerHeaderSize + 2 * static_cast<u64>(n) + static_cast<u64>(b);
  // The sum is made in 64 bits, so large counts cannot wrap round to a small total: n = 0x80000000
  // with b = 0 gives 4294967316, not 20.
  if (total > kAnswerLimit) return PARENTAL_RESULT_TOO_SMALL;
  if (!size_answer(url_categories, static_cast<size_t>(total))) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kCategoriesNoMemoryEvent);
    return PARENTAL_RESULT_TOO_SMALL;
  }
  // The header is written again so that its blob offset fits the new n. BufferData is called
  // afresh, as growing may have moved the bytes.
  write_answer_header(url_categories, n, b);
  return engine_parental_categories(ug_zorvs_scanner, url, BufferData(url_categories));
}

u32 parental_module_refresh(ParentalManager *) {
  return engine_parental_refresh(ug_zorvs_scanner);
}

// Without a record only the log entry is lost; the verdict is allow either way.
u32 allow_by_exception(ParentalManager *manager, const char *url, int severity, const char *user,
                       const char *group, u32 age, const char *pattern) {
  buffer *record = exception_record_build(manager, url, user, age, pattern, 1);
  if (record) {
    log_record(manager, record, severity, group);
  } else {
    debug_if(manager->Verbosity(), "ALLOW 'prepare by exception'");
  }
  if (manager->Verbosity()) event_log_printf(13, 1, "error", "ALLOW 'by exception'(%s)", pattern);
  return PARENTAL_ALLOW;
}

u32 block_by_exception(ParentalManager *manager, const char *url, int severity, const char *user,
                       const char *group, u32 age, const char *pattern, buffer *page) {
  buffer *record = exception_record_build(manager, url, user, age, pattern, 0);
  // With no record there is nothing to log or render, so the block stands with the fixed emergency
  // page.
  if (!record) {
    debug_if(manager->Verbosity(), "FATAL 'prepare by exception'");
    return block_page_emergency(manager, kEmergencyPage, page);
  }
  manager->LogDecision(record, severity, group);
  if (manager->Verbosity()) event_log_printf(13, 1, "error", "BLOCK 'by exception'(%s)", pattern);
  // The verdict is the renderer's, which answers allow when it cannot reserve room for the page.
  // The record must live until it returns.
  const u32 verdict = block_page_render(manager, record, page);
  BufferFree(record);
  return verdict;
}

u32 allow_by_category(ParentalManager *manager, const char *url, int severity, const char *user,
                      const char *group, u32 age, const buffer *url_categories,
                      const CategoryMatch *match) {
  buffer *record = category_record_build(manager, url, user, age, url_categories, match);
  if (record) {
    log_record(manager, record, severity, group);
  } else {
    debug_if(manager->Verbosity(), "ALLOW 'prepare by category'");
  }
  debug_if(manager->Verbosity(), "ALLOW 'by category'");
  return PARENTAL_ALLOW;
}

u32 block_by_category(ParentalManager *manager, const char *url, int severity, const char *user,
                      const char *group, u32 age, const buffer *url_categories,
                      const CategoryMatch *match, buffer *page) {
  buffer *record = category_record_build(manager, url, user, age, url_categories, match);
  // A missing record leads to the fatal page here, where the exception rule shows the emergency
  // page; both block.
  if (!record) {
    debug_if(manager->Verbosity(), "FATAL 'prepare by category'");
    return block_page_fatal(manager, page);
  }
  manager->LogDecision(record, severity, group);
  debug_if(manager->Verbosity(), "BLOCK 'by category'");
  const u32 verdict = block_page_render(manager, record, page);
  BufferFree(record);
  return verdict;
}
