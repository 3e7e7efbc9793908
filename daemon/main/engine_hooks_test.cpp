// The engine hooks the daemon installs: the table filled at start-up and
// emptied at the end, the quarantine hooks over the thread's owner, the
// hooks that answer from the install type, and the DNS callback registry.
#include "daemon/main/engine_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/core/notify_windows.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/quarantine/quarantine_owner.h"
#include "daemon/quarantine/quarantine_user_paths.h"
#include "daemon/scan/exclusions.h"
#include "daemon/services/scache_client.h"
#include "engine/scan/engine_scan.h"
#include "ipc/config_rpc.h"
#include "modules/confeng/module_string.h"
#include "platform/buffer.h"
#include "platform/cbuffer.h"
#include "platform/event_log.h"
#include "platform/host_callbacks.h"
#include "platform/install_type.h"

// What the quarantine hooks hand on; this double stands in for the
// quarantine's own directory list.
struct PathsCall {
  int privileged;
  // A null user or machine is recorded as the text "(none)", so the checks can tell an absent
  // value from an empty string.
  std::string user, machine, base;
  u32 flags;
};
// Calls pile up here across tests, so a test clears the list before the call whose record it
// inspects.
std::vector<PathsCall> paths_calls;
void quar_build_user_paths(int privileged, const char *user, const char *machine,
                           const char *base, u32 flags, CBuffer *out) {
  paths_calls.push_back({privileged, user ? user : "(none)", machine ? machine : "(none)",
                         base, flags});
  // Each string goes in with its own terminating NUL unit. The machine entry is written even
  // without a machine, so the list then ends in an empty string.
  out->AppendUtf16String(base);
  out->AppendUtf16String(machine ? machine : "");
}

namespace {

constexpr const char *kUuid = "4d1e3c2b-0a0b-4c0d-8e0f-0123456789ab";
// The hooks accept hexadecimal digits of either case and hand the text on unchanged, so this form
// must arrive still in upper case.
constexpr const char *kUuidUpper = "4D1E3C2B-0A0B-4C0D-8E0F-0123456789AB";

// Runtime flags with the virtual-machine feature on or off.
class Flags {
 public:
  // The setting has to be in the fake engine before the runtime attaches. The hooks ask for the
  // same key without the "runtime.settings." prefix and treat the feature as off while no runtime
  // is attached.
  explicit Flags(bool virtual_machines) {
    fake_engine::Reset(json_object());
    rpc_daemon_create("TROV", nullptr, nullptr);
    fake_engine::Set("runtime.settings.features.scan_virtual_machines.enabled",
                     virtual_machines ? "true" : "false");
    ce_runtime_attach_nowatch();
  }
  ~Flags() {
    ce_runtime_release();
    rpc_api_destroy();
  }
};

// The owner of this thread for the scope.
class Owner {
 public:
  Owner(int privileged, const char *user, const char *machine) {
    SetTsdQuarUser(privileged, user, machine);
  }
  ~Owner() { UnsetTsdQuarUser(); }
};

// Points the global install type at record for the scope and puts the previous one back. The
// record is borrowed and must outlive this object; null stands for a process without an install
// type.
class SelectedType {
 public:
  explicit SelectedType(install_type *record) : saved_(zorvs_itype) { zorvs_itype = record; }
  ~SelectedType() { zorvs_itype = saved_; }

 private:
  install_type *saved_;
};

void *MODULE_ABI heap_allocate(uint64_t size) { return malloc(size); }
void MODULE_ABI heap_release(void *block) { free(block); }
// Refuses every request, which drives the hook's append into its out-of-memory path.
void *MODULE_ABI no_allocate(uint64_t) { return nullptr; }
const ModuleAllocator kHeap = {nullptr, heap_allocate, heap_release};
const ModuleAllocator kNoHeap = {nullptr, no_allocate, heap_release};

std::u16string text_of(const ModuleString<u16> &text) {
  return std::u16string(reinterpret_cast<const char16_t *>(text.Data()), text.length);
}

// The caller releases the returned string. Each char becomes one UTF-16 unit, so the input has to
// be plain ASCII.
ModuleString<u16> machine_text(const char *uuid) {
  ModuleString<u16> text;
  text.Init(&kHeap);
  std::u16string units(uuid, uuid + strlen(uuid));
  text.Assign(reinterpret_cast<const u16 *>(units.data()), units.size());
  return text;
}

TEST(EngineHookTable, FilledAtStartEmptyAtEnd) {
  engine_hooks_install();
  EXPECT_EQ(zorvs_report_event, engine_report_event_hook);
  EXPECT_EQ(zorvs_get_quar_info, engine_quar_info_hook);
  EXPECT_EQ(zorvs_import_xml_settings, excludes_import_xml_settings);
  EXPECT_EQ(zorvs_get_major_version, daemon_major_version);
  EXPECT_EQ(zorvs_get_info_package_features, engine_package_features_hook);
  EXPECT_EQ(zorvs_get_failsafe_url, daemon_failsafe_url);
  EXPECT_EQ(zorvs_action_mode_to_raw, engine_action_mode_hook);
  EXPECT_EQ(zorvs_get_vmcache_settings, zorvs_daemon_get_vmcache_settings);
  EXPECT_EQ(zorvs_show_action_window, show_action_window);
  EXPECT_EQ(zorvs_report_virus_box, report_virus_box);
  // The slots that take the module's untyped arguments reach their hooks.
  ASSERT_NE(zorvs_dns_get, nullptr);
  // The slot takes plain integers, so the zeros are a null out and a null needed.
  EXPECT_EQ(zorvs_dns_get(0, 64, 0), 7010u);
  ASSERT_NE(zorvs_dns_register_cbk, nullptr);
  // 1 and 2 are not usable pointers, but without a handle the registration is refused. It must not
  // use up a handle either: the registry test below expects the process's first one to be 0.
  EXPECT_EQ(zorvs_dns_register_cbk(1, 2, 0), 7010u);
  ASSERT_NE(zorvs_get_quar_info_for_uuid, nullptr);
  {
    // With the feature off the hook returns before it builds the list, and no call would be
    // recorded to prove that the slot leads to it.
    Flags flags(true);
    paths_calls.clear();
    ModuleString<u16> machine = machine_text(kUuid);
    ModuleString<u16> out;
    out.Init(&kHeap);
    zorvs_get_quar_info_for_uuid("/q", &machine, &out);
    ASSERT_EQ(paths_calls.size(), 1u);
    EXPECT_EQ(paths_calls[0].machine, kUuid);
    machine.Release();
    out.Release();
  }
  EXPECT_EQ(zorvs_get_major_version(), 1);
  // No desktop client is connected: the alert answers 1 at once.
  ASSERT_NE(zorvs_show_alert_window, nullptr);
  char answer[8];
  EXPECT_EQ(zorvs_show_alert_window(0, reinterpret_cast<u64>("x"), 1,
                                    reinterpret_cast<u64>(answer), sizeof answer),
            1);

  engine_hooks_clear();
  EXPECT_EQ(zorvs_report_event, nullptr);
  EXPECT_EQ(zorvs_get_quar_info, nullptr);
  EXPECT_EQ(zorvs_get_quar_info_for_uuid, nullptr);
  EXPECT_EQ(zorvs_import_xml_settings, nullptr);
  EXPECT_EQ(zorvs_get_major_version, nullptr);
  EXPECT_EQ(zorvs_get_info_package_features, nullptr);
  EXPECT_EQ(zorvs_get_failsafe_url, nullptr);
  EXPECT_EQ(zorvs_dns_get, nullptr);
  EXPECT_EQ(zorvs_dns_register_cbk, nullptr);
  EXPECT_EQ(zorvs_action_mode_to_raw, nullptr);
  EXPECT_EQ(zorvs_get_vmcache_settings, nullptr);
  EXPECT_EQ(zorvs_show_alert_window, nullptr);
  EXPECT_EQ(zorvs_show_action_window, nullptr);
  EXPECT_EQ(zorvs_report_virus_box, nullptr);
}

TEST(EngineQuarantineHooks, OwnerAndMachineReachTheDirectoryList) {
  struct Case {
    bool virtual_machines;
    bool owner;
    const char *uuid;
    const char *want_machine;
  };
  // The malformed rows each break one rule: "../../etc" is not 36 characters long, the next has
  // '/' at index 35 where a hexadecimal digit belongs, the next has '0' at index 8 where a dash
  // belongs, and the last is 37 characters long.
  const Case cases[] = {
      {true, true, kUuid, kUuid},
      {true, true, kUuidUpper, kUuidUpper},
      {false, true, kUuid, "(none)"},  // the machine counts only with the feature
      {true, true, nullptr, "(none)"},
      {true, true, "../../etc", "(none)"},  // not a UUID: no machine
      {true, true, "4d1e3c2b-0a0b-4c0d-8e0f-0123456789a/", "(none)"},
      {true, true, "4d1e3c2b00a0b-4c0d-8e0f-0123456789ab", "(none)"},
      {true, true, "4d1e3c2b-0a0b-4c0d-8e0f-0123456789abc", "(none)"},
      {true, false, nullptr, "(none)"},
  };
  for (const Case &c : cases) {
    Flags flags(c.virtual_machines);
    paths_calls.clear();
    CBuffer out;
    if (c.owner) {
      // The owner lasts only for the hook call. The checks can follow later because the double
      // copied the strings.
      Owner owner(1, "alice", c.uuid);
      engine_quar_info_hook("/var/q", 3, &out);
    } else {
      // Without an owner the hook falls back to a zeroed one: privileged 0, no user and no
      // machine.
      engine_quar_info_hook("/var/q", 3, &out);
    }
    ASSERT_EQ(paths_calls.size(), 1u) << c.uuid;
    const PathsCall &call = paths_calls[0];
    EXPECT_EQ(call.privileged, c.owner ? 1 : 0);
    EXPECT_EQ(call.user, c.owner ? "alice" : "(none)");
    EXPECT_EQ(call.machine, c.want_machine) << (c.uuid ? c.uuid : "none");
    EXPECT_EQ(call.base, "/var/q");
    EXPECT_EQ(call.flags, 3u);
  }
}

TEST(EngineQuarantineHooks, MachineListAppendsToTheModulesString) {
  Flags off(false);
  paths_calls.clear();
  ModuleString<u16> machine = machine_text(kUuid);
  ModuleString<u16> out;
  out.Init(&kHeap);
  // The feature is checked before anything else, so the answer is success with an untouched
  // string, not an error.
  EXPECT_EQ(engine_quar_info_for_uuid_hook("/q", &machine, &out), 0);
  EXPECT_TRUE(paths_calls.empty());
  EXPECT_EQ(out.length, 0u);
  machine.Release();
}

TEST(EngineQuarantineHooks, MachineListWithTheFeatureOn) {
  Flags on(true);
  // The owner has no machine of its own: the user must come from the thread's owner and the
  // machine from the argument.
  Owner owner(0, "bob", nullptr);
  struct Case {
    const char *machine;
    const char *want_machine;
  };
  // Text that is no UUID does not fail the call; the list is still built, just without a machine.
  const Case cases[] = {{kUuid, kUuid}, {"not-a-uuid", "(none)"}, {"", "(none)"}};
  for (const Case &c : cases) {
    paths_calls.clear();
    ModuleString<u16> machine = machine_text(c.machine);
    ModuleString<u16> out = machine_text("ab");  // text already there stays first
    EXPECT_EQ(engine_quar_info_for_uuid_hook("/q", &machine, &out), 0);
    ASSERT_EQ(paths_calls.size(), 1u);
    EXPECT_EQ(paths_calls[0].user, "bob");
    EXPECT_EQ(paths_calls[0].machine, c.want_machine);
    // This hook takes no flags from its caller and passes a fixed 1.
    EXPECT_EQ(paths_calls[0].flags, 1u);
    // The NULs are added as chars because a C string would end at them. With kUuid the list is 2 +
    // 1 + 36 + 1 = 40 units, and without a machine 2 + 1 + 0 + 1 = 4.
    const std::string listed = std::string("/q") + '\0' +
                               (c.want_machine[0] == '(' ? "" : c.want_machine) + '\0';
    EXPECT_EQ(text_of(out), u"ab" + std::u16string(listed.begin(), listed.end()));
    // Beyond the list's own last NUL the hook writes one more, which length does not count.
    EXPECT_EQ(out.Data()[out.length], 0);
    machine.Release();
    out.Release();
  }
  // A UUID text longer than 64 units is cut there, and no longer a UUID.
  const std::string long_text = std::string(kUuid) + std::string(40, 'a');
  // 36 + 40 = 76 units are given and 64 are copied, which fails the check for exactly 36
  // characters.
  ModuleString<u16> machine = machine_text(long_text.c_str());
  ModuleString<u16> out;
  out.Init(&kHeap);
  paths_calls.clear();
  EXPECT_EQ(engine_quar_info_for_uuid_hook("/q", &machine, &out), 0);
  EXPECT_EQ(paths_calls.at(0).machine, "(none)");
  machine.Release();
  out.Release();

  // A string that cannot grow stays as it was.
  machine = machine_text(kUuid);
  ModuleString<u16> stuck;
  stuck.Init(&kNoHeap);
  // The 40 units need a block of 40 * 2 + 2 = 82 bytes. The allocator returns null before the
  // string's length or contents are touched.
  EXPECT_EQ(engine_quar_info_for_uuid_hook("/q", &machine, &stuck), 7002);
  EXPECT_EQ(stuck.length, 0u);
  machine.Release();
}

// Decodes a list of 12-byte entries: tag, value length and value, 4 bytes each in native byte
// order. Trailing bytes that do not fill an entry are ignored.
std::vector<std::pair<u32, i32>> tagged_ints(buffer *list) {
  std::vector<std::pair<u32, i32>> entries;
  const auto *data = reinterpret_cast<const unsigned char *>(BufferData(list));
  for (size_t at = 0; at + 12 <= BufferLength(list); at += 12) {
    u32 tag, length;
    i32 value;
    memcpy(&tag, data + at, 4);
    memcpy(&length, data + at + 4, 4);
    memcpy(&value, data + at + 8, 4);
    EXPECT_EQ(length, 4u);
    entries.push_back({tag, value});
  }
  return entries;
}

TEST(EngineInstallTypeHooks, AnswersFollowTheInstallType) {
  struct Case {
    const char *name;
    install_type record;
  };
  std::vector<Case> cases = {{"trov", *itype_record_by_type(ITYPE_TROV)},
                             {"trova", *itype_record_by_type(ITYPE_TROVA)},
                             {"default", *itype_default_record()}};
  // A copy, so the changes below do not reach the shared record.
  install_type gui_mirror = *itype_record_by_type(ITYPE_TROV);
  gui_mirror.gui_enabled = true;
  gui_mirror.provides_mirror = true;
  gui_mirror.failsafe_url = "http://failsafe.test/upd";
  cases.push_back({"gui and mirror", gui_mirror});
  // Keeps the GUI and the fail-safe server but swaps the mirror for mlx, so the expected mask goes
  // from 4 to 1.
  install_type mlx = gui_mirror;
  mlx.mlx_enabled = true;
  mlx.provides_mirror = false;
  cases.push_back({"mlx", mlx});

  // The log settings are global; errors are sent to stderr here so that they can be captured, and
  // the old settings return at the end.
  const event_log_settings saved = log_zorvs_s;
  log_zorvs_s.stderr_enabled = 1;
  log_zorvs_s.syslog_enabled = 0;
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    SelectedType selected(&c.record);
    const int want_features = (c.record.mlx_enabled ? 1 : 0) | (c.record.provides_mirror ? 4 : 0);
    EXPECT_EQ(engine_package_features_hook(), want_features);
    EXPECT_EQ(engine_package_features_hook() & 0xA, 0);
    // Compares addresses, not text: the hook has to return the record's own pointer.
    EXPECT_EQ(daemon_failsafe_url(), c.record.failsafe_url);
    EXPECT_EQ(daemon_major_version(), 1);
    for (u32 action : {0u, 1u, 5u}) {
      EngineScanParams *params = engine_scan_params_new();
      params->action = action;
      buffer *list = BufferNew(64);
      engine_action_mode_hook(params, list);
      // Any nonzero action adds 0x10000 to the base value 7, so 1 and 5 give the same mode.
      const i32 mode = action ? 0x10007 : 7;
      // The GUI bit goes into the first entry only. With a GUI and action 1 the list holds 0x50007
      // and then 0x10007.
      const i32 first = c.record.gui_enabled ? mode | 0x40000 : mode;
      EXPECT_EQ(tagged_ints(list),
                (std::vector<std::pair<u32, i32>>{{0x450BBF, first}, {0x450BC0, mode}}));
      BufferFree(list);
      free(params);
    }
    testing::internal::CaptureStderr();
    // 7 and 9 must not show up in the line; the pattern leaves the bracketed hexadecimal number
    // open.
    engine_report_event_hook(7, 9, "engine says no");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::ContainsRegex("^error\\[[0-9a-f]+\\]: engine says no\n"));
  }
  {
    // Both hooks have to cope with a null install type.
    SelectedType none(nullptr);
    EXPECT_EQ(engine_package_features_hook(), 0);
    EXPECT_EQ(daemon_failsafe_url(), nullptr);
  }
  log_zorvs_s = saved;
}

// Only the addresses matter, as the user half of a registration's key.
int dns_user_a, dns_user_b;
void dns_changed_a(void *) {}
void dns_changed_b(void *) {}

TEST(EngineDnsHooks, RegistrationHandles) {
  // 99 is none of the handles expected below, so an output left unwritten shows up. The exact
  // numbers hold only while nothing else in the process has registered before.
  u32 first = 99, again = 99, other = 99, third = 99;
  EXPECT_EQ(engine_dns_register_hook(dns_changed_a, &dns_user_a, nullptr), 7010);
  EXPECT_EQ(engine_dns_register_hook(dns_changed_a, &dns_user_a, &first), 0);
  EXPECT_EQ(first, 0u);  // the process's first handle
  EXPECT_EQ(engine_dns_register_hook(dns_changed_a, &dns_user_a, &again), 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(engine_dns_register_hook(dns_changed_a, &dns_user_b, &other), 0);
  EXPECT_EQ(other, 1u);
  // Removed by its handle, the pair gets a new one.
  EXPECT_EQ(engine_dns_register_hook(nullptr, nullptr, &first), 0);
  EXPECT_EQ(engine_dns_register_hook(dns_changed_a, &dns_user_a, &third), 0);
  // Handles are not reused: 0 is free again, yet the pair gets the next number.
  EXPECT_EQ(third, 2u);
  EXPECT_EQ(engine_dns_register_hook(dns_changed_b, &dns_user_b, &again), 0);
  EXPECT_EQ(again, 3u);
  // Removing handle 0 left the other entry alone, so this pair still finds its handle 1.
  EXPECT_EQ(engine_dns_register_hook(dns_changed_a, &dns_user_b, &again), 0);
  EXPECT_EQ(again, other);
}

}  // namespace
