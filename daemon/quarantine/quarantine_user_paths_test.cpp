// The quarantine directories handed to the engine, over a temporary tree:
// all users, one user, a guest machine, linked directories skipped; a
// scan's owner names a folder below the base or none.
#include "daemon/quarantine/quarantine_user_paths.h"
#include "daemon/quarantine/quarantine_owner_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/cbuffer.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The UTF-16 pairs back as narrow texts (the tree's names are ASCII).
Pairs pairs_of(const CBuffer &buffer) {
  // One open text is always at the back for units to land in. A zero unit closes it and opens the
  // next, so a leftover empty text remains after the last terminator and is popped below. Units a,
  // 0, 0 give "a", "" and the leftover, hence the one pair ("a", ""). An empty buffer gives no
  // pairs.
  std::vector<std::string> texts(1);
  const char *data = buffer.Data();
  for (size_t at = 0; at + 1 < buffer.Length(); at += 2) {
    const unsigned unit = static_cast<unsigned char>(data[at]) | (data[at + 1] << 8);
    if (unit == 0) {
      texts.emplace_back();
    } else {
      texts.back().push_back(static_cast<char>(unit));
    }
  }
  texts.pop_back();
  Pairs out;
  for (size_t i = 0; i + 1 < texts.size(); i += 2) out.emplace_back(texts[i], texts[i + 1]);
  return out;
}

TEST(QuarantineUserPaths, TableOverATemporaryTree) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/quarpathsXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  const std::string uuid = "4d1e3c2b-0a0b-4c0d-8e0f-0123456789ab";
  // The UUID directory comes before its carol, as mkdir creates one level at a time.
  for (const std::string &dir : std::vector<std::string>{"/alice", "/bob", "/" + uuid, "/" + uuid + "/carol"}) {
    ASSERT_EQ(mkdir((base + dir).c_str(), 0700), 0);
  }
  // Neither this file nor the link below appears in an expected list: the listing uses lstat,
  // which reports the link itself and not the directory behind it.
  std::ofstream(base + "/plain-file") << "x";
  ASSERT_EQ(symlink((base + "/alice").c_str(), (base + "/linked").c_str()), 0);

  const struct {
    const char *name;
    int privileged;
    const char *user, *machine;
    u32 flags;
    Pairs expected;
  } cases[] = {
      {"all users", 1, "root", nullptr, 1,
       {{base + "/", ""}, {base + "/" + uuid, uuid}, {base + "/alice", "alice"},
        {base + "/bob", "bob"}}},
      {"one user", 1, "alice", nullptr, 0, {{base + "/alice", "alice"}}},
      {"all users asked without privileges", 0, "bob", nullptr, 1, {{base + "/bob", "bob"}}},
      {"no user", 0, nullptr, nullptr, 0, {{base + "/", ""}}},
      {"a machine's users", 1, "root", uuid.c_str(), 1,
       {{base + "/" + uuid + "/carol", "carol"}}},
      {"a machine's one user", 0, "dave", uuid.c_str(), 0,
       {{base + "/" + uuid + "/dave", "dave"}}},
  };
  // The row for dave passes although no such directory exists: for a single user the path is put
  // together from the names without a look at the disk.
  for (const auto &c : cases) {
    CBuffer out;
    quar_build_user_paths(c.privileged, c.user, c.machine, base.c_str(), c.flags, &out);
    Pairs got = pairs_of(out);
    // Directory order is the file system's: compare the entries sorted.
    Pairs expected = c.expected;
    // The base pair is appended before the directory is read, so it stays first and only the rest
    // is sorted. The machine row has a single entry and needs no sorting.
    if (c.privileged && (c.flags & 1) && !c.machine) {
      std::sort(got.begin() + 1, got.end());
      std::sort(expected.begin() + 1, expected.end());
    }
    EXPECT_EQ(got, expected) << c.name;
  }
  std::system(("rm -rf " + base).c_str());
}

TEST(QuarantineUserPaths, AnOwnerNamesAFolderOnlyAsOnePlainName) {
  const std::string base = "/var/opt/zorv/quarantine";
  const std::string uuid = "4d1e3c2b-0a0b-4c0d-8e0f-0123456789ab";
  const struct {
    const char *user;
    bool folder;
  } owners[] = {
      {"alice", true},       {"a.b-c_d", true},    {"..alice", true},   {"../x", false},
      {"../../etc", false},  {"..", false},        {".", false},        {"a/b", false},
      {"/etc", false},       {"alice/..", false},  {"./alice", false},
  };
  for (const auto &o : owners) {
    SCOPED_TRACE(o.user);
    EXPECT_EQ(quar_plain_owner_name(o.user), o.folder);
    // Each name is tried directly below the base and below a machine's directory.
    for (const char *machine : {static_cast<const char *>(nullptr), uuid.c_str()}) {
      const std::string dir = machine ? base + "/" + machine + "/" : base + "/";
      CBuffer out;
      quar_build_user_paths(0, o.user, machine, base.c_str(), 0, &out);
      const Pairs expected =
          o.folder ? Pairs{{dir + o.user, o.user}} : Pairs{};
      // A refused name leaves the buffer empty. It does not fall back to the base pair, which a
      // null or empty user would get.
      EXPECT_EQ(pairs_of(out), expected);
    }
  }

  // Only a privileged peer names another user's folder, and only by a
  // plain name; otherwise the scan's owner is the peer itself.
  const struct {
    const char *requested;
    bool privileged;
    const char *peer;
    const char *owner;
  } scans[] = {
      {"alice", true, "root", "alice"},
      {"alice", false, "bob", "bob"},
      {"../../etc", true, "root", "root"},
      {"../../etc", false, "bob", "bob"},
      {"", true, "root", "root"},
      {nullptr, false, "bob", "bob"},
      {"alice", false, nullptr, nullptr},
  };
  for (const auto &c : scans) {
    SCOPED_TRACE(c.requested ? c.requested : "(none)");
    // The last row expects null, which EXPECT_STREQ accepts only against another null.
    const char *owner = quar_scan_owner(c.requested, c.privileged, c.peer);
    EXPECT_STREQ(owner, c.owner);
  }
}

}  // namespace
