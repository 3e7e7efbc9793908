/*
 * Compares class names, priorities, severities, class-list parsing and facility lookups with fixed
 * expected values. Class bits and severities are written as numbers, so a changed constant in the
 * header shows up as a failure. Parsing is judged by two results: the returned bits, and the
 * warning that the log writes to standard error for an unknown word. That stream must therefore be
 * enabled in the log settings when the tests run.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "platform/event_log.h"

namespace {

TEST(EventClass, NamesPrioritiesAndSeverities) {
  struct Case {
    u32 cls;
    const char *name;
    int priority;
    u32 severity;
  } cases[] = {
      {0, "none", 0, 0xC0000000},
      {0x1, "error", LOG_ERR, 0x80000000},
      {0x2, "warning", LOG_WARNING, 0x40000000},
      {0x4, "summ", LOG_NOTICE, 0x10000000},
      {0x20, "partall", LOG_NOTICE, 0x10000000},
      {0x40, "info", LOG_INFO, 0x10000000},
      {0x80, "debug", LOG_DEBUG, 0},
      {0x200, "debug_con", LOG_DEBUG, 0},  // the settings word is debug_conn
      {0x800, "debug_kext", LOG_WARNING, 0x40000000},
      {0x880, "unknown", LOG_WARNING, 0x40000000},  // the highest bit decides
      {0x41, "unknown", LOG_INFO, 0x10000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cls);
    EXPECT_STREQ(event_class_name(c.cls), c.name);
    EXPECT_EQ(event_class_priority(c.cls), c.priority);
    EXPECT_EQ(event_class_severity(c.cls), c.severity);
  }
}

TEST(EventClass, ParseClassLists) {
  struct Case {
    const char *list;
    u32 bits;
    bool reported;  // an unknown word was reported
  } cases[] = {
      {"error::warning", 3, false},
      {"", 0, false},
      {":::", 0, false},
      {"summall:partall", 0x3C, false},
      {"debug_conn", 0x200, false},
      {"debug_con", 0, true},  // the name in lines is not a settings word
      {"error:Error:info", 0x41, true},
      {"err", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    // Capture starts and ends within each case, so a report from one list cannot count for the
    // next.
    testing::internal::CaptureStderr();
    EXPECT_EQ(syslog_class_parse("loglevel", c.list, syslog_class_defs), c.bits);
    const std::string err = testing::internal::GetCapturedStderr();
    // Compared in both directions: a valid list must also produce no report.
    EXPECT_EQ(err.find("0x1510007F") != std::string::npos, c.reported) << err;
    if (c.reported) {
      EXPECT_NE(err.find("loglevel"), std::string::npos) << err;
    }
  }
}

TEST(EventClass, Facilities) {
  EXPECT_EQ(syslog_facility_by_index(0), -1);
  EXPECT_EQ(syslog_facility_by_index(1), LOG_KERN);
  EXPECT_EQ(syslog_facility_by_index(5), LOG_DAEMON);
  EXPECT_EQ(syslog_facility_by_index(19), LOG_LOCAL7);
  EXPECT_EQ(syslog_facility_by_index(20), -1);
  // Facilities carry their shift: daemon is 3 * 8 = 24, and local3 below is 19 * 8 = 152.
  EXPECT_EQ(syslog_facility_by_name("daemon"), 24);
  EXPECT_EQ(syslog_facility_by_name("local3"), 152);
  EXPECT_EQ(syslog_facility_by_name("Daemon"), -1);
}

}  // namespace
