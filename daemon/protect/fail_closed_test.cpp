// The protection entry points called before anything set them up: no proxy
// agent was started, no mount table was read, no antispam log is set up and
// no program runs full screen. Each answers that there is nothing (the
// mail's notes stay as they were) without a system call, so none starts a
// process or touches a file. A fresh web-control holder holds no manager.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "daemon/core/presentation_mode.h"
#include "daemon/protect/antispam_scan.h"
#include "daemon/protect/mount_info.h"
#include "daemon/protect/proxy_agent.h"
#include "daemon/protect/web_control.h"
#include "platform/buffer.h"
#include "platform/no_syscall_testutil.h"

namespace {

const char kNotes[] = "X-Scan: clean\r\n";

struct Inputs {
  buffer *notes;
  std::string mail;
};

constexpr size_t kMaxRows = 16;

struct Outputs {
  long values[kMaxRows];
};

struct Row {
  const char *name;
  long (*call)(Inputs &in, Outputs &out);
  long expected;
};

const Row kRows[] = {
    {"proxy_agent_is_enabled", [](Inputs &, Outputs &) -> long { return proxy_agent_is_enabled(); },
     0},
    {"proxy_agent_get gives an agent",
     [](Inputs &, Outputs &) -> long { return proxy_agent_get() != nullptr; }, 0},
    {"mount_info_get gives a table",
     [](Inputs &, Outputs &) -> long { return mount_info_get(nullptr) != nullptr; }, 0},
    {"mount_info_put", [](Inputs &, Outputs &) -> long { return mount_info_put(nullptr); }, 0},
    {"mount_info_is_external",
     [](Inputs &in, Outputs &) -> long { return mount_info_is_external(nullptr, in.mail.c_str()); },
     0},
    {"fullscreen_mode_active", [](Inputs &, Outputs &) -> long { return fullscreen_mode_active(); },
     0},
    {"antispam_scan leaves the notes as they were",
     [](Inputs &in, Outputs &) -> long {
       antispam_scan(in.mail.c_str(), in.notes);
       return BufferLength(in.notes) == sizeof kNotes - 1 &&
              std::memcmp(BufferData(in.notes), kNotes, sizeof kNotes - 1) == 0;
     },
     1},
};
static_assert(std::size(kRows) <= kMaxRows);

using BufferPtr = std::unique_ptr<buffer, decltype(&BufferFree)>;

BufferPtr buffer_of(const char *text) {
  BufferPtr b(BufferNew(64), BufferFree);
  BufferAppend(b.get(), text, std::strlen(text));
  return b;
}

TEST(ProtectWithoutContext, EveryEntryPointFailsClosedWithoutASystemCall) {
  const BufferPtr notes = buffer_of(kNotes);
  Inputs in;
  in.notes = notes.get();
  in.mail = "/proc/self/exe";

  Outputs out;
  ASSERT_TRUE(no_syscall::run(&out, [&in](Outputs *o) {
    for (size_t i = 0; i < std::size(kRows); ++i) o->values[i] = kRows[i].call(in, *o);
  })) << "an entry point made a system call";

  for (size_t i = 0; i < std::size(kRows); ++i)
    EXPECT_EQ(out.values[i], kRows[i].expected) << kRows[i].name;
}

TEST(ProtectWithoutContext, WebControlHolderHoldsNothing) {
  RefCounterWcm holder;
  EXPECT_EQ(holder.Get(), nullptr);
}

}  // namespace
