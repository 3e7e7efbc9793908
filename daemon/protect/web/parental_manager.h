// Parental-style decisions: for one URL requested by one user, the first
// rule of the manager's profile set that concerns the user and matches the
// URL (by pattern) or its categories (from the engine's parental module)
// allows or blocks it; a block comes with the page to show. Every decision a
// rule takes is handed to the manager's decision log.
#pragma once

#include <mutex>

#include "daemon/protect/web/profiles.h"
#include "platform/buffer.h"
#include "platform/types.h"

// Verdicts: 0 allows; 768 blocks, the page string then holds the page.
enum : u32 {
  PARENTAL_ALLOW = 0,
  PARENTAL_BLOCK = 768,
};

// Answers of the parental module's operations the decision looks at.
enum : u32 {
  PARENTAL_RESULT_TOO_SMALL = 7009,
  PARENTAL_RESULT_NO_AUTH = 21301,
};

// The age every action writes into its exchange record.
constexpr u32 kParentalAge = 666;

// One category-state item of the exchange record.
struct CategoryState {
  u16 category_id;
  u16 padding;
  u32 state;  // 1 allowed, 0 blocked
};
static_assert(sizeof(CategoryState) == 8, "category-state items are 8 bytes");

// What a category rule matched; the decision frees the items.
struct CategoryMatch {
  u32 header;
  u32 count;
  CategoryState *items;
};

class ParentalManager : public ProfilesManager {
 public:
  // One rule: whom it concerns, its action (0 allow, 1 block) and its type
  // (0 URL rule, 1 category rule); other values never decide.
  class ParentalEntry : public ProfilesEntry {
   public:
    // "action" and "type" must be integers, else the process ends.
    explicit ParentalEntry(json_t *rule);
    // The first pattern the URL matches, or none.
    virtual const char *MatchUrl(const char *url, unsigned verbosity) const = 0;
    // Whether one of the URL's categories (the module's answer) is the
    // rule's; match gets the item.
    virtual bool MatchCategories(const buffer *url_categories, CategoryMatch *match,
                                 unsigned verbosity) const = 0;
    const i32 action;
    const i32 type;

   protected:
    ~ParentalEntry() override = default;
  };

  // Reads the product's "block.css" once.
  ParentalManager();

  // The common start: the enable switch, then the engine's parental module
  // (module flags 0x200 and 0x400) refreshed, then the verbosity watch.
  bool StartWithVerbose(const char *enable_path, const char *verbose_path);
  u32 Verbosity() override;

  // The exchange-record kinds this manager writes.
  virtual u32 CategoryKind() = 0;
  virtual u32 ExceptionKind() = 0;
  virtual u32 WarningCategoryKind() = 0;
  virtual u32 WarningExceptionKind() = 0;
  // Records a decision a rule took.
  virtual void LogDecision(const buffer *record, int severity, const char *group) = 0;

  // The verdict for url; user none: the user logged in on the machine. The
  // second argument is not used.
  u32 Decide(const char *url, const void *unused, const char *user, const char *group,
             buffer *page);

  // The style sheet, or none.
  const buffer *StyleText() const { return style_; }
  std::mutex &CategoryLock() { return category_lock_; }

 protected:
  ~ParentalManager() override;

 private:
  std::mutex category_lock_;
  CERefCounter<CEUint32> *verbosity_ = nullptr;
  buffer *style_ = nullptr;
  UserGroupCache user_groups_;
};

// Into url_categories, the parental module's answer for url: {20, n, 20, b,
// 20 + 2n}, n u16 ids, b blob bytes. The module's result; an answer above
// 1 MiB gives 7009 without growing.
u32 fetch_url_categories(ParentalManager *manager, const char *url, buffer *url_categories);
// Parental-module operation 19409.
u32 parental_module_refresh(ParentalManager *manager);

// The actions of a matching rule: each logs its exchange record (age 666)
// and answers the verdict; blocks render the page.
u32 allow_by_exception(ParentalManager *manager, const char *url, int severity, const char *user,
                       const char *group, u32 age, const char *pattern);
u32 block_by_exception(ParentalManager *manager, const char *url, int severity, const char *user,
                       const char *group, u32 age, const char *pattern, buffer *page);
u32 allow_by_category(ParentalManager *manager, const char *url, int severity, const char *user,
                      const char *group, u32 age, const buffer *url_categories,
                      const CategoryMatch *match);
u32 block_by_category(ParentalManager *manager, const char *url, int severity, const char *user,
                      const char *group, u32 age, const buffer *url_categories,
                      const CategoryMatch *match, buffer *page);
