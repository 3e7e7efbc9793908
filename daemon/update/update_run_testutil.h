// Update runs against a loopback nginx serving the test update tree: a
// module directory that starts with the build's signed loader image, a
// recording host, and the tree's update.ver served with sections left out,
// changed or added.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon/update/update_engine_ops.h"
#include "platform/host_callbacks.h"
#include "update/client/module_set_journal.h"
#include "update/client/update_context.h"
#include "update/client/update_package.h"
#include "update/client/update_server_testutil.h"

namespace run_test {

namespace fs = std::filesystem;
using update_test::read_text;
using update_test::write_text;

// Lets tests drive the update client end to end against a local web root. The text of an
// update.ver is parsed into a list of sections, edited in memory, formatted back and served next
// to the tree's .zup packages. The fixture builds directories, server and options before each
// test, hands out contexts and destroys them afterwards. Its host object is wired into the options
// as the callback and records each notice under a lock, so a test can check kinds, values and
// order later. The usual chain is TreeVer, edits to the list, Serve, then Context.
inline std::string tree(const std::string &path) { return std::string(UPDATE_TEST_TREE) + path; }

// One section of an update.ver: its name and its lines in order.
struct Section {
  std::string name;
  // A vector rather than a map, so line order and repeated keys survive parsing and formatting.
  std::vector<std::pair<std::string, std::string>> entries;
  // The first match wins. A missing key and a key with an empty value both give an empty string,
  // so this cannot tell them apart.
  std::string Get(const std::string &key) const {
    for (const auto &e : entries)
      if (e.first == key) return e.second;
    return "";
  }
  // Overwrites the first entry with this key and keeps its place; later duplicates stay as they
  // are. A new key goes to the end.
  void Set(const std::string &key, const std::string &value) {
    for (auto &e : entries)
      if (e.first == key) {
        e.second = value;
        return;
      }
    entries.emplace_back(key, value);
  }
};

// Lines before the first header and lines without '=' are dropped, so parsing and formatting a
// file normalizes it rather than copying it byte for byte.
inline std::vector<Section> parse_ver(const std::string &text) {
  std::vector<Section> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // getline removes only the LF. A CR left behind would hide the closing bracket of a header and
    // stick to the end of every value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The size test also keeps front() and back() off an empty line. "[]" passes and starts a
    // section with an empty name.
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      out.push_back({line.substr(1, line.size() - 2), {}});
    } else if (!out.empty() && line.find('=') != std::string::npos) {
      // Splits at the first '=' and trims nothing: "a=b=c" gives the key "a" and the value "b=c".
      const size_t eq = line.find('=');
      out.back().entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return out;
}

// The counterpart of parse_ver. A key that holds '=' or any text that holds a line break would be
// split differently when read back.
inline std::string format_ver(const std::vector<Section> &sections) {
  std::string out;
  for (const Section &s : sections) {
    out += "[" + s.name + "]\n";
    for (const auto &e : s.entries) out += e.first + "=" + e.second + "\n";
    out += "\n";
  }
  return out;
}

inline std::optional<Section> find_section(const std::vector<Section> &sections,
                                           const std::string &name) {
  // Hands out a copy: changing it does not change the list, so an edit meant for serving has to be
  // made on the vector's own element. Of two sections with one name the first is found.
  for (const Section &s : sections)
    if (s.name == name) return s;
  return std::nullopt;
}

// The payload of a package.
inline std::string payload_of(const std::string &package, const std::string &scratch) {
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return. After a failed unpack the helper goes on and returns what the scratch path then reads
  // as.
  EXPECT_EQ(update_package_unpack(package.c_str(), scratch.c_str(), nullptr, 0, 0), 0) << package;
  return read_text(scratch);
}

// What the host was told, in order.
struct Notice {
  int kind;
  // The phase, error code, progress value or total bytes that Answer took from the data; 0 for the
  // other kinds, the groups question among them.
  long value;
  bool operator==(const Notice &o) const { return kind == o.kind && value == o.value; }
};

// The lock covers the notice list alone. The public answers and hooks are read without it, so set
// them before callbacks can arrive from another thread.
class Host {
 public:
  static long Callback(int kind, void *data, void *host) {
    return static_cast<Host *>(host)->Answer(kind, data);
  }
  // Returns a copy made under the lock, so the caller can walk it while further notices are added.
  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> hold(lock_);
    return notices_;
  }
  // Filters the copy from Notices and must not take lock_ itself: the mutex is not recursive, and
  // holding it across that call would deadlock.
  std::vector<long> Of(int kind) {
    std::vector<long> out;
    for (const Notice &n : Notices())
      if (n.kind == kind) out.push_back(n.value);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    notices_.clear();
  }

  std::string groups = "veltra";
  long size_answer = 1;
  long hash_answer = 0;  // the mirror's hash question: 0 gives the bytes below
  unsigned char hash[20] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::function<void(u32)> on_phase;
  std::function<void(int kind, void *data)> on_notice;  // every notice, as it comes

 private:
  long Answer(int kind, void *data) {
    long value = 0;
    switch (kind) {
      case UPDATE_KIND_GROUPS:
        // The bound cuts a longer group list to 511 characters plus the terminator.
        snprintf(static_cast<UpdateGroups *>(data)->names, 512, "%s", groups.c_str());
        break;
      case UPDATE_KIND_PHASE:
        value = static_cast<UpdatePhase *>(data)->phase;
        break;
      case UPDATE_KIND_ERROR:
        value = static_cast<UpdateError *>(data)->code;
        break;
      case UPDATE_KIND_PROGRESS:
        value = static_cast<UpdateProgress *>(data)->value;
        break;
      case UPDATE_KIND_SIZE_QUESTION:
        value = static_cast<UpdateSizeQuestion *>(data)->total_bytes;
        break;
      default:
        break;
    }
    {
      // The lock ends with this block, before the hooks run. A hook may therefore call Notices, Of
      // or Clear, and it already finds the current notice in the list.
      std::lock_guard<std::mutex> hold(lock_);
      notices_.push_back({kind, value});
    }
    // A phase notice reaches on_phase first and then on_notice as well.
    if (kind == UPDATE_KIND_PHASE && on_phase) on_phase(static_cast<u32>(value));
    if (on_notice) on_notice(kind, data);
    if (kind == UPDATE_KIND_SIZE_QUESTION) return size_answer;
    return 0;
  }

  std::mutex lock_;
  std::vector<Notice> notices_;
};

// The mirror's callback: codes of kind 0, the other kinds as seen, and the
// hash bytes of kind 4.
class MirrorHost {
 public:
  // Codes and other kinds go to separate lists, so their order relative to each other is not kept.
  // No lock guards the lists; read them when no callback can be running.
  static long Callback(int kind, void *data, void *host) {
    auto *self = static_cast<MirrorHost *>(host);
    if (kind == MIRROR_KIND_CODE)
      self->codes.push_back(static_cast<MirrorCode *>(data)->code);
    else
      self->kinds.push_back(kind);
    if (kind == MIRROR_KIND_HASH) {
      // A refusal is still recorded in kinds, and it leaves data untouched. Otherwise 20 bytes are
      // copied, so data must have room for them.
      if (self->refuse_hash) return 1;
      memcpy(data, self->hash, sizeof self->hash);
    }
    return 0;
  }
  std::vector<u32> codes;
  std::vector<int> kinds;
  bool refuse_hash = false;
  unsigned char hash[20] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before any directory or server exists, so root_ and server_ are still null when
    // TearDown runs.
    if (std::string(UPDATE_TEST_UNSIGNED_REASON) != "")
      GTEST_SKIP() << "no signed modules or packages: " << UPDATE_TEST_UNSIGNED_REASON;
    root_ = std::make_unique<update_test::TempDir>();
    // The trailing slash lets file names be appended directly, as the copy below does. data_ has
    // none, so its users add their own, as State does.
    modules_ = root_->file("modules") + "/";
    data_ = root_->file("data");
    fs::create_directories(modules_);
    fs::create_directories(data_);
    fs::copy_file(tree("/modules/zm000_64.dat"), modules_ + "zm000_64.dat");
    setenv("MODMAPDIR", UPDATE_TEST_MODMAPDIR, 1);
    update_engine_ops_install();
    fs::create_directories(root_->file("server"));
    server_ = std::make_unique<update_test::Server>(root_->file("server"));
    // A fatal failure here leaves SetUp with options_ still null; gtest then does not run the test
    // body.
    ASSERT_TRUE(server_->ready());
    options_ = std::make_unique<UpdateOptions>();
    *options_ = UpdateOptions{};
    options_->size = sizeof(UpdateOptions);
    options_->option_bits = 0x28;
    options_->reserved1 = 1024;
    snprintf(options_->service_id, sizeof options_->service_id, "morv");
    snprintf(options_->server, sizeof options_->server, "%s", server_->url("").c_str());
    snprintf(options_->data_dir, sizeof options_->data_dir, "%s", data_.c_str());
    options_->language = 1033;
    options_->callback = Host::Callback;
    options_->host_data = &host_;
  }
  void TearDown() override {
    // Contexts go while the server, options and host still exist and the engine operations are
    // still installed. gtest calls TearDown after a skipped SetUp too; the list is then empty.
    for (UpdateContext *context : contexts_) upd_engine_destroy(context);
    upd_set_engine_ops(nullptr);
  }

  // The tree's update.ver, sections named in drop left out.
  static std::vector<Section> TreeVer(const std::set<std::string> &drop = {"CLEANER0"}) {
    std::vector<Section> out;
    // The tree's file is read anew on each call, so edits to the result stay with the caller. A
    // drop set passed in replaces the default, so CLEANER0 stays unless it is named again.
    for (const Section &s : parse_ver(read_text(tree("/server/update.ver"))))
      if (!drop.count(s.name)) out.push_back(s);
    return out;
  }
  // Serves the tree's packages and sections under dir of the web root.
  void Serve(const std::vector<Section> &sections, const std::string &dir = "") {
    const std::string target = server_->root() + "/" + dir;
    fs::create_directories(target);
    // Copies all packages, whatever the sections name, so a test that wants one absent has to
    // remove it after Serve. Overwriting lets a test serve into the same directory more than once.
    for (const auto &entry : fs::directory_iterator(tree("/server")))
      if (entry.path().extension() == ".zup")
        fs::copy_file(entry.path(), target + "/" + entry.path().filename().string(),
                      fs::copy_options::overwrite_existing);
    ServeVer(target + "/update.ver", sections);
  }
  // Writes a served update.ver with a modification time of its own, a
  // second after the last one's: the client asks again with the previous
  // answer's ETag and date, and two lists of one size written within one
  // second would look unchanged to the server.
  void ServeVer(const std::string &path, const std::vector<Section> &sections) {
    write_text(path, format_ver(sections));
    // The first call takes the clock. A second call within the same second, say 1000, takes
    // max(1001, 1000) = 1001, so each time is later than the last even when the clock has not
    // moved.
    served_at_ = std::max(served_at_ + 1, time(nullptr));
    const timespec times[2] = {{served_at_, 0}, {served_at_, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  UpdateContext *Context(const std::string &data, const std::string &modules) {
    UpdateContext *context = upd_engine_create(data.c_str(), modules.c_str(), "1.2.5", "morv", 1);
    EXPECT_NE(context, nullptr);
    // TearDown destroys what is listed here, so a test must not destroy the context itself.
    contexts_.push_back(context);
    return context;
  }
  UpdateContext *Context() { return Context(data_, modules_); }
  std::string Payload(const std::string &section) {
    return payload_of(tree("/server/" + section + ".zup"), root_->file("scratch"));
  }
  // Looks at the top level only and returns bare names. The set makes comparisons independent of
  // the directory's iteration order.
  std::set<std::string> Files(const std::string &dir) const {
    std::set<std::string> out;
    for (const auto &entry : fs::directory_iterator(dir))
      // The install's lock file is no module file.
      if (entry.is_regular_file() && entry.path().filename() != kModuleLockName)
        out.insert(entry.path().filename());
    return out;
  }
  std::string State() const { return read_text(data_ + "/data.txt"); }
  // Keeps the permission bits, so a regular file's 0100644 gives 0644. A failed stat also gives 0,
  // so expecting 0 does not prove that the file exists.
  static u32 Mode(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  // Declared first and so destroyed last: the directory object outlives the server that serves
  // from below it.
  std::unique_ptr<update_test::TempDir> root_;
  std::string modules_, data_;
  std::unique_ptr<update_test::Server> server_;
  std::unique_ptr<UpdateOptions> options_;
  Host host_;
  std::vector<UpdateContext *> contexts_;
  time_t served_at_ = 0;
};

}  // namespace run_test
