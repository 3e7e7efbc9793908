// Localisable texts: the id is looked up in the product's gettext text
// domain, the product names are substituted, and the finished text is kept in
// a process-wide cache so each text is built once.
#include "platform/translate.h"

#include "platform/format_check.h"

#include <libintl.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

const char *getstring_domain = "trov";

namespace {

struct KeyLess {
  bool operator()(const char *a, const char *b) const { return strcmp(a, b) < 0; }
};
// Finished texts keyed by the caller's own message, which outlives the cache.
using Cache = std::map<const char *, std::string, KeyLess>;

struct ProductNames {
  const char *name;
  const char *short_name;
};

// Guards the cache and the product names.
pthread_rwlock_t cache_lock = PTHREAD_RWLOCK_INITIALIZER;
Cache *cache = nullptr;
ProductNames names = {"PRODUCT", "PRODUCT"};

constexpr int kPluralRules = 12;
std::atomic<int> plural_rule{1};

void must(int rc) {
  if (rc != 0) abort();
}

class ReadLock {
 public:
  ReadLock() { must(pthread_rwlock_rdlock(&cache_lock)); }
  ~ReadLock() { must(pthread_rwlock_unlock(&cache_lock)); }
  ReadLock(const ReadLock &) = delete;
  ReadLock &operator=(const ReadLock &) = delete;
};

class WriteLock {
 public:
  WriteLock() { must(pthread_rwlock_wrlock(&cache_lock)); }
  ~WriteLock() { must(pthread_rwlock_unlock(&cache_lock)); }
  WriteLock(const WriteLock &) = delete;
  WriteLock &operator=(const WriteLock &) = delete;
};

constexpr char kNamePlaceholder[] = "${ProductName}";
constexpr char kShortPlaceholder[] = "${ProductNameShort}";

bool starts_with(const char *s, const char *prefix, size_t len) {
  return strncmp(s, prefix, len) == 0;
}

// Replaces the placeholders in one pass over the text; inserted names are not
// scanned again, so a name that holds a placeholder cannot make this endless.
std::string substitute_names(const char *text, const ProductNames &values) {
  constexpr size_t name_len = sizeof kNamePlaceholder - 1;
  constexpr size_t short_len = sizeof kShortPlaceholder - 1;
  std::string out;
  for (const char *p = text; *p;) {
    if (starts_with(p, kNamePlaceholder, name_len)) {
      out += values.name;
      p += name_len;
    } else if (starts_with(p, kShortPlaceholder, short_len)) {
      out += values.short_name;
      p += short_len;
    } else {
      out += *p++;
    }
  }
  return out;
}

// Callers may use a text as a printf format, so a translation stands in for
// the default text only when it reads the same arguments.
// Texts with plural forms ("form|form...") may have another number of forms
// in a translation, so those are checked form by form: each translated form
// must read a leading part of what some default form reads.
bool usable_plural_translation(const std::string &translated, const std::string &default_text) {
  auto forms = [](const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
      out.push_back(text.substr(start, bar - start));
    out.push_back(text.substr(start));
    return out;
  };
  const std::vector<std::string> defaults = forms(default_text);
  for (const std::string &form : forms(translated)) {
    bool fits = false;
    for (const std::string &reference : defaults)
      fits = fits || format_fits_arguments(form.c_str(), reference.c_str());
    if (!fits) return false;
  }
  return true;
}

bool usable_translation(const char *translated, const char *default_text) {
  if (!strchr(translated, '%') && !strchr(default_text, '%')) return true;
  if (strchr(default_text, '|')) return usable_plural_translation(translated, default_text);
  return format_same_conversions(translated, default_text);
}

// The translation of the message's id, or the default text when the domain
// has none or its translation does not fit the default text's arguments.
const char *lookup(const char *message, const char *bar) {
  const std::string id(message, bar);
  const char *translated = dgettext(getstring_domain, id.c_str());
  if (strcmp(translated, id.c_str()) == 0) return bar + 1;
  return usable_translation(translated, bar + 1) ? translated : bar + 1;
}

}  // namespace

const char *translate_ids(const char *message) {
  const char *bar = strchr(message, '|');
  if (!bar) abort();
  const char *default_text = bar + 1;

  ProductNames values;
  {
    ReadLock lock;
    if (cache) {
      auto it = cache->find(message);
      if (it != cache->end()) return it->second.c_str();
    }
    values = names;
  }

  // Built without the lock: two threads may build the same text, and the
  // first to insert it wins.
  try {
    std::string text = substitute_names(lookup(message, bar), values);
    WriteLock lock;
    if (!cache) cache = new Cache;
    return cache->emplace(message, std::move(text)).first->second.c_str();
  } catch (const std::bad_alloc &) {
    return default_text;
  }
}

void translate_set_domain(const char *locale_dir, const char *product_name,
                          const char *product_name_short) {
  if (locale_dir) bindtextdomain(getstring_domain, locale_dir);
  WriteLock lock;
  if (product_name) names.name = product_name;
  if (product_name_short) names.short_name = product_name_short;
  delete cache;
  cache = nullptr;
}

void translate_set_plural_rule(int rule) {
  if (static_cast<unsigned>(rule) < kPluralRules) plural_rule.store(rule, std::memory_order_relaxed);
}

int translate_plural_rule() { return plural_rule.load(std::memory_order_relaxed); }
