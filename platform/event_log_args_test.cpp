/*
 * Checks the parameter string that event arguments produce. Each test builds arguments on the
 * stack and passes their addresses to a helper, which puts them in order into one list and returns
 * the joined text for comparison. Plain values are expected as ${name}=value and codes as
 * #{name}=number. The arguments must stay alive until the helper returns, because the arrays hold
 * only pointers.
 */
#include "platform/event_log_args.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/lasterr.h"
#include "platform/param_string.h"

namespace {

std::string joined(const EventLogArgBase *const *args, int n) {
  // '|' separates entries and the backslash escapes one inside a value, so "/tmp/a|b" is expected
  // as "/tmp/a\|b".
  ParamStringList list('|', '\\');
  for (int i = 0; i < n; i++) args[i]->Put(&list);
  const char *text = list.Join();
  // Join returns NULL when nothing was added; std::string cannot be built from that, so a marker
  // stands in.
  return text ? text : "<none>";
}

TEST(EventLogArg, EachKindAddsItsEntryInOrder) {
  EventLogArg text("File", "/tmp/a|b");
  EventLogArg none("Missing", static_cast<const char *>(nullptr));
  EventLogArg code("Code", EventCode{0x1510007F});
  EventLogArg u64max("Size", ULLONG_MAX);
  EventLogArg i64min("Delta", LLONG_MIN);
  // Above INT_MAX, so formatting it as signed would show a negative number.
  EventLogArg u32v("Count", 4000000000u);
  EventLogArg i32v("Level", -3);
  EventLogArgNull empty;
  const EventLogArgBase *args[] = {&text, &none, &code, &u64max, &i64min, &u32v, &i32v, &empty};
  EXPECT_EQ(joined(args, 8),
            "${File}=/tmp/a\\|b|#{Code}=353370239|${Size}=18446744073709551615|"
            "${Delta}=-9223372036854775808|${Count}=4000000000|${Level}=-3");
}

TEST(EventLogArg, SizedTypesPickTheirFormat) {
  EventLogArg ul("A", static_cast<unsigned long>(ULONG_MAX));
  EventLogArg l("B", static_cast<long>(-1));
  EventLogArg sized("C", static_cast<u64>(7));
  const EventLogArgBase *args[] = {&ul, &l, &sized};
  EXPECT_EQ(joined(args, 3), "${A}=18446744073709551615|${B}=-1|${C}=7");
}

TEST(EventLogArg, OnlyNullsGiveNoString) {
  EventLogArgNull a, b;
  const EventLogArgBase *args[] = {&a, &b};
  EXPECT_EQ(joined(args, 2), "<none>");
}

TEST(EventLogArg, ErrorCodesCarryEventIds) {
  struct Case {
    int errno_value;
    u32 id;
  } cases[] = {
      {ENAMETOOLONG, 0x15100118},
      {EEXIST, 0x1410002D},  // own number 38
      {ENOENT, qor_errcode_to_event_id(qor_errno_to_code(ENOENT))},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qor_errno_to_event_id(c.errno_value), c.id) << c.errno_value;
    EventLogArgErrno arg("Reason", c.errno_value);
    const EventLogArgBase *args[] = {&arg};
    EXPECT_EQ(joined(args, 1), "#{Reason}=" + std::to_string(c.id));
  }
  EventLogArgQorError own("Reason", 11);
  const EventLogArgBase *args[] = {&own};
  EXPECT_EQ(joined(args, 1), "#{Reason}=" + std::to_string(0x1410000B));
}

TEST(EventLogArg, FmtOwnsItsText) {
  std::string value(300, 'x');
  EventLogArgFmt arg("Msg", "%s/%d", value.c_str(), 5);
  // Overwriting the source after construction shows that the argument kept its own text: a
  // borrowed pointer would give y's. At 300 characters the value also exceeds EventLogArg's
  // 128-byte buffer.
  value.assign(300, 'y');
  const EventLogArgBase *args[] = {&arg};
  EXPECT_EQ(joined(args, 1), "${Msg}=" + std::string(300, 'x') + "/5");
}

}  // namespace
