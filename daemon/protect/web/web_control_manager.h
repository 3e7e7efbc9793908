// The web-control manager: rules from "plugins.webctl.profiles", its switch
// and verbosity under "plugins.webctl", URL and category matching of its
// rules, and every decision a rule takes written to the web-control log.
#pragma once

#include <string>
#include <vector>

#include "daemon/protect/web/parental_manager.h"

// Decision codes of the web-control log.
enum : u32 {
  WEBCTL_ALLOWED_BY_CATEGORY = 50,
  WEBCTL_BLOCKED_BY_CATEGORY = 51,
  WEBCTL_ALLOWED_BY_EXCEPTION = 52,
  WEBCTL_BLOCKED_BY_EXCEPTION = 53,
};

// The web-control log record: ten u32 words, then the texts they address.
struct WEBCTL_LOG_RECORD_HEADER {
  u32 header_size;  // 40
  u32 category_id;
  u32 severity;
  u32 url;
  u32 pattern;
  u32 account;
  u32 account_copy;
  u32 group;
  u32 group_copy;
  u32 code;
};
static_assert(sizeof(WEBCTL_LOG_RECORD_HEADER) == 40, "the log record header is 40 bytes");

class WebControlManager : public ParentalManager {
 public:
  // One rule: a URL rule's patterns or a category rule's ids, each kept
  // once in first-seen order.
  class WebctlEntry : public ParentalEntry {
   public:
    explicit WebctlEntry(json_t *rule);
    // The first pattern that is a substring of url.
    const char *MatchUrl(const char *url, unsigned verbosity) const override;
    bool IsCategory(u16 id, unsigned verbosity) const;
    // The first of the answer's ids that is the rule's, as the one item.
    bool MatchCategories(const buffer *url_categories, CategoryMatch *match,
                         unsigned verbosity) const override;

   protected:
    ~WebctlEntry() override = default;

   private:
    std::vector<std::string> patterns_;
    std::vector<u32> categories_;
  };

  // The rule array at its path; rules whose "enabled" is false are left out.
  class CEWebctlProfiles : public CEProfiles {
   public:
    explicit CEWebctlProfiles(const char *path);
  };

  WebControlManager() = default;

  bool Start() override;
  CERefCounterInterface *Profiles() override { return profiles_; }
  u32 CategoryKind() override { return 3; }
  u32 ExceptionKind() override { return 4; }
  u32 WarningCategoryKind() override { return 5; }
  u32 WarningExceptionKind() override { return 6; }
  void LogDecision(const buffer *record, int severity, const char *group) override;

 protected:
  ~WebControlManager() override;

 private:
  CERefCounter<CEWebctlProfiles> *profiles_ = nullptr;
};
