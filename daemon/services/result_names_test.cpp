// Every entry of the daemon's name and code tables.
#include "daemon/services/result_names.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <string>

#include "platform/event_log.h"
#include "platform/proc/event_capture_testutil.h"

namespace {

// Checks the name and code tables row by row, with values just outside them to pin down the
// fallbacks. The status test also covers the mapping from text to action. The engine test captures
// events to tell classes that are reported from those that are not, and the last test sets errno
// itself because one error code is resolved through it.
TEST(ResultNames, StatusAndActionTables) {
  const struct {
    // Carrying the function in the row lets one loop cover four tables that share the same
    // signature.
    const char *(*fn)(int);
    int code;
    const char *name;
  } rows[] = {
      {av_status_name, 100, "clean (unused)"}, {av_status_name, 200, "clean"},
      {av_status_name, 201, "clean (cleaned)"}, {av_status_name, 202, "clean (deleted)"},
      {av_status_name, 203, "excluded"}, {av_status_name, 300, "infected"},
      {av_status_name, 400, "not scanned"}, {av_status_name, 500, "not scanned (daemon error)"},
      {av_status_name, 204, "unknown"}, {av_status_name, -1, "unknown"},
      {as_status_name, 100, "ok (unused)"}, {as_status_name, 200, "ok"},
      {as_status_name, 201, "ok (hold)"}, {as_status_name, 300, "spam"},
      {as_status_name, 400, "not scanned (timeout)"}, {as_status_name, 500, "not scanned (error)"},
      {as_status_name, 202, "unknown"},
      {action_result_name, 0, "accepted"}, {action_result_name, 1, "deferred"},
      {action_result_name, 2, "discarded"}, {action_result_name, 3, "rejected"},
      {action_result_name, 4, "unknown"},
      {file_access_kind_name, 0x20, "open"}, {file_access_kind_name, 0x40, "create"},
      {file_access_kind_name, 0x80, "exec"}, {file_access_kind_name, 0x10, "unknown"},
  };
  for (const auto &row : rows) EXPECT_STREQ(row.fn(row.code), row.name) << row.code;

  // The table has ten entries, so the last two texts here test indexes 10 and 11, the first ones
  // past its end. "forced" stands at both 3 and 7, so a name does not lead back to a single
  // outcome.
  const char *const outcomes[] = {"unknown", "I/O error", "daemon error", "forced", "deleted",
                                  "infected", "anti-virus not scanned", "forced", "spam",
                                  "anti-spam not scanned", "unknown", "unknown"};
  for (unsigned i = 0; i < sizeof outcomes / sizeof outcomes[0]; ++i)
    EXPECT_STREQ(scan_outcome_name(i), outcomes[i]) << i;

  // "Accept" gives 3 because case counts, and null has to be accepted like any other unknown text.
  const struct {
    const char *text;
    int action;
  } actions[] = {{"accept", 0}, {"scan", 0}, {"defer", 1}, {"discard", 2},
                 {"Accept", 3}, {"reject", 3}, {"", 3},     {nullptr, 3}};
  for (const auto &a : actions) EXPECT_EQ(action_result_from_text(a.text), a.action);
}

TEST(ResultNames, EngineClassToStatus) {
  // Has to exist before the first call, since the checks below count what was written from here
  // on.
  EventCapture events;
  // The rows {10, 7} and {-1, 5} show that a detail changes nothing outside class 0.
  const struct {
    int engine_class, detail, status;
  } rows[] = {{0, 0, 200}, {0, 1, 201}, {0, 2, 202}, {0, 3, 200}, {10, 0, 300}, {10, 7, 300},
              {100, 0, 400}, {-1, 5, 400}};
  for (const auto &r : rows)
    EXPECT_EQ(av_status_from_engine(r.engine_class, r.detail), r.status) << r.engine_class;
  // Stands before the call with class 42, as the captured ids add up. It shows that 400 by itself
  // is no reason for an event: classes 100 and -1 gave it silently.
  EXPECT_TRUE(events.Ids().empty());
  // An unknown class is not scanned and reported, never the end of the daemon.
  EXPECT_EQ(av_status_from_engine(42, 0), 400);
  EXPECT_EQ(events.Ids().size(), 1u);
}

TEST(ResultNames, ProxyComponents) {
  const struct {
    int id;
    const char *name, *group;
  } rows[] = {{0x2030101, "proxy_http", "proxy_web"},
              {0x2030102, "proxy_ftp", "proxy_web"},
              {0x202010A, "proxy_pop3", "proxy_email"},
              {0x202010B, "proxy_imap", "proxy_email"}};
  // Goes from id to name and group, then from name back to the same id, so a swapped row fails in
  // one direction at least.
  for (const auto &r : rows) {
    EXPECT_STREQ(id_name_lookup(r.id), r.name);
    EXPECT_STREQ(proxy_group_of_id(r.id), r.group);
    EXPECT_EQ(proxy_component_id(r.name), r.id);
    EXPECT_TRUE(proxy_component_known(r.name));
  }
  // One past the last "proxy_web" id: ids are matched exactly, not by range.
  EXPECT_EQ(id_name_lookup(0x2030103), nullptr);
  EXPECT_EQ(proxy_group_of_id(0), nullptr);
  EXPECT_EQ(proxy_component_id("proxy_smtp"), 0);
  EXPECT_EQ(proxy_component_id(nullptr), 0);
  // "proxy" passes proxy_is_proxy_name below, yet it is no component.
  EXPECT_FALSE(proxy_component_known("proxy"));
  EXPECT_EQ(proxy_group_first_id("proxy_web"), 0x2030101);
  // The pop3 row stands before the imap row, so its id is the one returned for the group.
  EXPECT_EQ(proxy_group_first_id("proxy_email"), 0x202010A);
  EXPECT_EQ(proxy_group_first_id("proxy_news"), 0);
  EXPECT_TRUE(proxy_is_group_name("proxy_email"));
  // A component's own name is not accepted as the name of its group.
  EXPECT_FALSE(proxy_is_group_name("proxy_http"));
  EXPECT_TRUE(proxy_is_proxy_name("proxy"));
  EXPECT_FALSE(proxy_is_proxy_name("Proxy"));
}

TEST(ResultNames, AddressResolutionErrors) {
  // The errors are written as the numbers glibc gives them, not as EAI names, so the table is
  // checked against values independent of its own spelling. The last four rows match no entry and
  // get the fallback event, among them 0 and a positive number.
  const struct {
    int error;
    u32 event;
  } rows[] = {{-1, 0x15100119},  {-2, 0x1510011A},  {-3, 0x14100010},  {-4, 0x1510011B},
              {-5, 0x1510011F},  {-6, 0x1510011C},  {-7, 0x1510011D},  {-8, 0x1510011E},
              {-9, 0x15100120},  {-10, 0x14100002}, {-12, 0x14100043}, {-100, 0x15100121},
              {-101, 0x1410005C}, {-103, 0x15100122}, {-104, 0x14100011}, {-105, 0x15100123},
              {0, 0x14100001},   {-102, 0x14100001}, {-13, 0x14100001}, {5, 0x14100001}};
  for (const auto &r : rows) EXPECT_EQ(gai_error_to_event(r.error), r.event) << r.error;
  // -11 is EAI_SYSTEM, whose event follows errno. Two different errno values show that the result
  // is not a fixed one.
  errno = ENOENT;
  EXPECT_EQ(gai_error_to_event(-11), qor_errno_to_event_id(ENOENT));
  errno = ENAMETOOLONG;
  EXPECT_EQ(gai_error_to_event(-11), qor_errno_to_event_id(ENAMETOOLONG));
}

}  // namespace
