// The scanner's engine start over an installation at the fixed paths with
// the build's own signed modules: the engine is created with its
// directories, loads the scanning, translation, module-list and settings
// modules, scans, takes over the settings and translation of the process,
// records the module versions, and reports a module that does not start.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/config/module/engine_module.h"
#include "daemon/core/daemon_state.h"
#include "daemon/guests/sva_machines.h"
#include "daemon/main/engine_hooks.h"
#include "daemon/main/engine_start.h"
#include "daemon/observers/ce_registry.h"
#include "daemon/onaccess/onaccess_device.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/services/config_observers.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_operations.h"
#include "engine/modules/confeng_wrapper.h"
#include "engine/modules/pelar_wrapper.h"
#include "engine/scan/engine_scan.h"
#include "engine/translate/module_wrappers_install.h"
#include "engine/translate/translator.h"
#include "ipc/guest_machine.h"
#include "ipc/config_rpc.h"
#include "modules/scanner/scanner.h"
#include "platform/app_startup.h"
#include "platform/event_log.h"
#include "platform/event_record.h"
#include "platform/host_callbacks.h"
#include "platform/install_paths.h"
#include "platform/install_testutil.h"
#include "platform/install_type.h"
#include "platform/install_type_test_product.h"

namespace {

namespace fs = std::filesystem;

// Both failure checks below search the kept records for this id. The argument text then tells
// which module the record is about.
constexpr u32 kModuleNotStartedEvent = 0x15100092;

std::string slot(int index) { return id_linux[index]; }

// The stream is a temporary, so the file is flushed and closed by the end of the statement and the
// next call already sees the bytes. Existing content is replaced.
void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The events written while it lives: their ids and rendered arguments.
class Events {
 public:
  struct Event {
    u32 id;
    std::string text;
  };

  // The log settings are one global struct. It is copied whole before the changes, so the
  // destructor can put back every field at once, the callback included.
  Events() {
    saved_ = log_zorvs_s;
    log_zorvs_s.stderr_enabled = 0;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    log_zorvs_s.record_callback = Keep;
  }
  ~Events() { log_zorvs_s = saved_; }

  // Returns copies, so the caller can go through them without holding the lock. The store is
  // static and nothing empties it, so the result covers every record kept in this process so far.
  static std::vector<Event> Of(u32 id) {
    std::vector<Event> found;
    pthread_mutex_lock(&lock_);
    for (const Event &e : kept_)
      if (e.id == id) found.push_back(e);
    pthread_mutex_unlock(&lock_);
    return found;
  }

 private:
  // Parameter records only: the id and the parameter string ("${Name}=text"
  // entries), whose UTF-16 units the tests compare as ASCII.
  static void Keep(u32, u32, const void *record, size_t length, const char *) {
    // The record is read with memcpy because nothing here promises that the pointer is aligned for
    // the two structs.
    const auto *bytes = static_cast<const unsigned char *>(record);
    _WARNING_LOG_RECORD_HEADER_VER2 header;
    PARAM_STRING block;
    if (length < sizeof header) return;
    memcpy(&header, bytes, sizeof header);
    if (header.kind != EVENT_RECORD_PARAM || header.body_offset > length - sizeof block) return;
    memcpy(&block, bytes + header.body_offset, sizeof block);
    std::string text;
    // Offset 0 means the record has no parameter string; it is still kept, with an empty text.
    if (block.string_offset) {
      // The string offset counts from the parameter block, not from the record, so the body offset
      // is added. The bound at + 1 < length keeps both bytes of a unit inside the record even when
      // the terminator is absent.
      for (size_t at = header.body_offset + block.string_offset; at + 1 < length; at += 2) {
        // Units are little-endian: the bytes 24 00 give 0x0024, the '$' that opens an entry.
        const u16 unit = static_cast<u16>(bytes[at] | bytes[at + 1] << 8);
        if (!unit) break;
        text += static_cast<char>(unit);
      }
    }
    pthread_mutex_lock(&lock_);
    kept_.push_back({block.event_id, text});
    pthread_mutex_unlock(&lock_);
  }

  event_log_settings saved_;
  // Keep is a plain function without an object to work on, so the lock and the store are static.
  // Every access to kept_ goes through this lock, whichever thread writes the event.
  static inline pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  static inline std::vector<Event> kept_;
};

// An installation (the cache server unless a test names another product)
// with the build's modules, started as far as the daemon's shared set-up:
// the engine is created, nothing loaded.
class EngineStart : public testing::Test {
 protected:
  // Lays out the files first, then runs the daemon's start-up calls on them. A skip or failed
  // assertion returns only from this function, so a derived SetUp has to check IsSkipped() before
  // it goes on.
  void SetUp() override {
    // File names are appended directly, so the macro's value has to end with a slash.
    const std::string built = ENGINE_START_PRODUCT_MODULES;
    if (access((built + "zm000_64.dat").c_str(), R_OK) != 0)
      GTEST_SKIP() << "the build wrote no signed loader image";
    // An empty slot has no directory in this installation. Directories that exist already are
    // accepted.
    for (int i = 0; i < INSTALL_DIR_SLOTS; ++i)
      if (*id_linux[i]) fs::create_directories(id_linux[i]);
    fs::create_directories(slot(INSTALL_DIR_EETC) + "/info");
    write_file(slot(INSTALL_DIR_SBIN) + "/trov_daemon", "");
    write_file(slot(INSTALL_DIR_EETC) + "/info/pkgid",
               install_test::bytes_of(install_test::make_pkgid(product_.c_str(), 1)));
    // copy_file throws when the target exists, so the module directory must not yet hold these
    // files when the fixture starts.
    for (const fs::directory_entry &entry : fs::directory_iterator(built)) {
      const std::string extension = entry.path().extension();
      const std::string name = entry.path().filename();
      if (entry.is_regular_file() && (extension == ".dat" || extension == ".so"))
        fs::copy_file(entry.path(), slot(INSTALL_DIR_EBASE) + "/" + name);
    }
    // Has to follow the copy loop: it overwrites the good module that was just copied, under the
    // same name.
    if (!broken_module_.empty())
      write_file(slot(INSTALL_DIR_EBASE) + "/" + broken_module_, "not the pinned library");

    module_wrappers_install();
    ce_engine_use_module();
    app_startup("trov_daemon", 0, 0, nullptr, nullptr, 0);
    ASSERT_NE(zorvs_itype, nullptr);
    engine_start_params_create(install_dirs_get(0, nullptr));
    engine_scanner_create();
    ASSERT_NE(ug_zorvs_scanner, nullptr);
    // Chosen before any module is loaded; the full start test later expects the translator to
    // report this same value.
    zorvs_language_id = 0x407;
  }

  // Set by a test before SetUp: a module file replaced by other bytes, and
  // the product code of the installation.
  std::string broken_module_;
  std::string product_ = "TROV";
  Events events_;
};

// Checks what SetUp leaves behind. The engine's directory strings end with a slash, which the
// install slots lack, and no module kind is loaded yet.
TEST_F(EngineStart, TheEngineGetsTheInstallsDirectories) {
  const std::string data = slot(INSTALL_DIR_EBASE);
  EXPECT_EQ(std::string(ug_zorvs_scanner->dirs[0]), data + "/");
  EXPECT_EQ(std::string(ug_zorvs_scanner->dirs[1]), data + "/mirror/");
  EXPECT_EQ(std::string(ug_zorvs_scanner->dirs[2]), slot(INSTALL_DIR_ECACHE) + "/quarantine/");
  EXPECT_EQ(std::string(ug_zorvs_scanner->dirs[3]), slot(INSTALL_DIR_ECACHE) + "/brume/");
  EXPECT_EQ(ug_zorvs_scanner->loaded_kinds.load(), 0u);
  EXPECT_STREQ(ug_zorvs_scanner->settings.name, zorvs_itype->product_name_upd);
}

// Follows one engine from start to destruction. The order matters: the settings and text checks
// need the loaded modules, and the last checks need the engine gone.
TEST_F(EngineStart, TheScannerLoadsScansAndTakesOverSettingsAndTexts) {
  ce_config_attach(1, 1);
  daemon_state.lock = qor_rwlock_create();
  scanner_engine_start(0);

  // 0x5401 is 0x4000 + 0x1000 + 0x400 + 0x1, four module kinds. The mask lets further kinds be
  // loaded without failing the test.
  EXPECT_EQ(ug_zorvs_scanner->loaded_kinds.load() & 0x5401u, 0x5401u);
  EXPECT_TRUE(Events::Of(kModuleNotStartedEvent).empty());

  // Our scanning module answers through the engine: the standard test file.
  u32 count = 0;
  // Entry 0 supplies both the bytes to scan and the code to expect, so the test holds no copy of
  // its own that could drift from the table.
  const ScannerSignature &test_file = scanner_signatures(&count)[0];
  const std::string path = slot(INSTALL_DIR_ECACHE) + "/sample";
  write_file(path, std::string(reinterpret_cast<const char *>(test_file.bytes), test_file.length));
  // Unlike the call without arguments in SetUp, this one returns a scanner on the loaded engine,
  // which the test owns and destroys itself before the engine goes.
  EngineScanner *scanner = engine_scanner_create(ug_zorvs_scanner);
  ASSERT_NE(scanner, nullptr);
  EngineScanParams *params = engine_scan_params_new();
  EngineScanResult *result = nullptr;
  EngineDetectionList *list = nullptr;
  // An assertion, not an expectation: result and list start as null and are read right after it.
  ASSERT_EQ(engine_scan_file(path.c_str(), "sample", scanner, params, &result, &list), 0);
  EXPECT_EQ(result->result, 10u);
  ASSERT_EQ(detection_list_count(list), 1);
  EXPECT_EQ(detection_list_get(list, 0)->code, test_file.code);
  // The list has its own release function, while the result and the parameters are plain
  // allocations given to free.
  detection_list_free(list);
  free(result);
  free(params);
  EXPECT_EQ(engine_scanner_destroy(scanner), 0);

  // The observers now read the settings through the engine's module.
  RefConfeng *settings = module_get<RefConfeng>(confeng_holder());
  ASSERT_NE(settings, nullptr);
  // Shows that the settings module is bound to this very engine. The reference from module_get is
  // given back by the Unref below.
  EXPECT_EQ(settings->Load(), ug_zorvs_scanner);
  settings->Unref();
  // The request is an array of setting names; the answer is an object keyed by those names, which
  // the test releases.
  json_t *got = rpc_api_screen_values_get(json_pack("[s]", "daemon.settings.general.sock_path"), 0);
  EXPECT_STREQ(json_string_value(json_object_get(got, "daemon.settings.general.sock_path")),
               "/var/run/trov_scan.sock");
  json_decref(got);
  // The process's texts come from the engine's translator, in the language
  // the start-up chose.
  EXPECT_EQ(translator_get_language(), 0x407);

  // The detection data's version and build become the daemon's.
  EngineModuleInfo engine_row{};
  // The row is picked by number, so its name is asserted next: if the order of the rows changes,
  // the test stops here and does not compare another module's version.
  ASSERT_EQ(engine_module_info_get(ug_zorvs_scanner, 2, &engine_row), 0);
  ASSERT_STREQ(engine_row.name, "engine");
  EXPECT_EQ(log_module_versions(), 0);
  EXPECT_NE(daemon_state.engine_version[0], '\0');
  // The version field may fill its array without a terminator, so its length is bounded by the
  // array size before a string is made of it.
  const size_t version_length = strnlen(engine_row.version, sizeof engine_row.version);
  EXPECT_EQ(std::string(daemon_state.engine_version),
            std::string(engine_row.version, version_length));
  EXPECT_EQ(daemon_state.engine_build, engine_row.build);

  // At the end nothing keeps using the destroyed engine.
  ce_config_deinit();
  scanner_engine_destroy();
  EXPECT_EQ(ug_zorvs_scanner, nullptr);
  EXPECT_EQ(translator_get_text(1), nullptr);
  // Writing an event must still work when the translator has no texts left to give.
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kModuleNotStartedEvent);
  EXPECT_EQ(eapi_app_pelar_update_module_list(nullptr), 7000u);
}

class EngineStartWithoutTranslator : public EngineStart {
 protected:
  // The name is set before the base SetUp runs, because that is where the file is overwritten.
  void SetUp() override {
    broken_module_ = "translator.so";
    EngineStart::SetUp();
  }
};

// Calls the loader directly to see its return value, the mask of kinds that did not start: here
// 0x400 alone, the translator's bit.
TEST_F(EngineStartWithoutTranslator, OnlyTheTranslatorIsReported) {
  EXPECT_EQ(load_engine_modules(ug_zorvs_scanner), 0x400);
  const std::vector<Events::Event> reported = Events::Of(kModuleNotStartedEvent);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].text, "${Module}=translator");
  // The scanning core runs all the same.
  EXPECT_EQ(ug_zorvs_scanner->loaded_kinds.load() & 0x5401u, 0x5001u);
}

// The test product's scanner, which has the scan-cache client.
class EngineStartScacheClient : public EngineStart {
 protected:
  // The product code goes into the package file, so it is set before the base SetUp. A build
  // without this product yields another type, and the test is skipped.
  void SetUp() override {
    product_ = "TROVT";
    EngineStart::SetUp();
    if (IsSkipped()) return;
    if (zorvs_itype->type != kItypeTrovTest) GTEST_SKIP() << "built without the test products";
  }

  // The records our scanning module keeps from its last operation 4100.
  static std::vector<u8> KeptRecords() {
    u64 size = 0;
    std::vector<u8> kept(4096);
    EXPECT_EQ(engine_scanner_call(ug_zorvs_scanner, engine_op_13002,
                                  static_cast<void *>(kept.data()),
                                  reinterpret_cast<void *>(kept.size()), static_cast<void *>(&size),
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    kept.resize(size);
    return kept;
  }
  // A null answer means the settings were accepted. json_decref ignores null, so no branch is
  // needed.
  static void Write(json_t *values) {
    json_t *error = rpc_api_screen_values_set(values, 0);
    EXPECT_EQ(error, nullptr);
    json_decref(error);
  }
};

// Layout: a 4-byte tag, a 4-byte payload length that leaves out these 8 bytes, then the payload.
// The 6 bytes of "k3y" in UTF-16 make a 14-byte record. An empty payload gives the header alone
// and skips memcpy, since its data pointer may be null.
std::vector<u8> tagged(u32 tag, const std::vector<u8> &payload) {
  const u32 header[2] = {tag, static_cast<u32>(payload.size())};
  std::vector<u8> record(sizeof header + payload.size());
  memcpy(record.data(), header, sizeof header);
  if (!payload.empty()) memcpy(record.data() + sizeof header, payload.data(), payload.size());
  return record;
}

std::vector<u8> utf16le(const std::string &text, bool terminated) {
  std::vector<u8> bytes;
  for (char c : text) bytes.insert(bytes.end(), {static_cast<u8>(c), 0});
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

TEST_F(EngineStartScacheClient, EachChangeReachesTheScanningModuleWhichReadsItBack) {
  ce_config_attach(1, 1);
  daemon_state.lock = qor_rwlock_create();
  scanner_engine_start(0);
  engine_hooks_install();
  ce_scache_client_attach(&ug_zorvs_scanner);
  // The defaults keep the client off: the system information has no records.
  EXPECT_TRUE(KeptRecords().empty());

  struct Case {
    const char *settings;
    std::vector<u8> records;
  };
  // The port is joined to the server only when it is not 0, and the server is terminated while the
  // key is not. An empty key still gives a record, of length 0. Without a server, or when
  // disabled, no records are expected, which also proves that those of the earlier cases are gone.
  const Case cases[] = {
      {R"({"enabled": true, "server": "10.1.2.3", "port": 3537, "key": "k3y"})",
       [] {
         std::vector<u8> r = tagged(929535, utf16le("10.1.2.3:3537", true));
         const std::vector<u8> key = tagged(143104, utf16le("k3y", false));
         r.insert(r.end(), key.begin(), key.end());
         return r;
       }()},
      {R"({"enabled": true, "server": "cache.example", "port": 0, "key": ""})",
       [] {
         std::vector<u8> r = tagged(929535, utf16le("cache.example", true));
         const std::vector<u8> key = tagged(143104, {});
         r.insert(r.end(), key.begin(), key.end());
         return r;
       }()},
      {R"({"enabled": true, "server": "", "port": 3537, "key": "k3y"})", {}},
      {R"({"enabled": false, "server": "10.1.2.3", "port": 3537, "key": "k3y"})", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.settings);
    // The "o" format takes over the parsed object's reference, so it needs no release here. The
    // records are compared straight after the write, so the change has to reach the module before
    // the write returns.
    Write(json_pack("{s:o}", "daemon.settings.scache", json_loads(c.settings, 0, nullptr)));
    EXPECT_EQ(KeptRecords(), c.records);
  }

  // Undoes the set-up in reverse order, so that the client, the hooks and the settings have let go
  // before the engine is destroyed.
  ce_scache_client_release();
  engine_hooks_clear();
  ce_config_deinit();
  scanner_engine_destroy();
}

// The test product with guest protection.
class EngineStartGuests : public EngineStart {
 protected:
  void SetUp() override {
    product_ = "TROVG";
    EngineStart::SetUp();
    if (IsSkipped()) return;
    if (zorvs_itype->type != kItypeTrovGuestsTest) GTEST_SKIP() << "built without the test products";
  }
};

// Builds the request by hand: 13 words, 52 bytes, then the strings. The handler returns nothing,
// so its effect is read back from the scanning module.
TEST_F(EngineStartGuests, AGuestListHandsItsGuestsKeyToTheScanningModule) {
  ce_config_attach(1, 1);
  daemon_state.lock = qor_rwlock_create();
  scanner_engine_start(0);
  const char uuid[] = "564d0001-0000-0000-0000-00000000000a";
  // Request 102, action 2, the guest in words 7-8, no entries.
  std::vector<u32> words(13, 0);
  // sizeof counts the terminator, so the guest id takes 37 bytes and "inst" 5.
  std::string payload(uuid, sizeof uuid);
  payload += std::string("inst") + '\0';
  words[1] = 102;
  words[6] = 2;
  words[7] = 52;
  // Offsets count from the start of the message: the id is at 52, the second string at 52 + 37 =
  // 89, and the total length in word 0 is 52 + 42 = 94.
  words[8] = 52 + sizeof uuid;
  words[0] = static_cast<u32>(52 + payload.size());
  std::vector<u8> message(words[0]);
  memcpy(message.data(), words.data(), 52);
  memcpy(message.data() + 52, payload.data(), payload.size());
  sva_machines_list_request(nullptr, reinterpret_cast<const IpcMessageHeader *>(message.data()),
                            nullptr);
  u64 kept = 0, expected = 0;
  ASSERT_EQ(engine_scanner_call(ug_zorvs_scanner, engine_op_13003, static_cast<void *>(&kept)), 0u);
  sva_machine_info_hash(reinterpret_cast<const u8 *>(uuid), 0, 0, &expected, nullptr);
  EXPECT_EQ(kept, expected);
  // Both values start at 0, so equality alone would also hold if neither call had stored anything.
  EXPECT_NE(kept, 0u);
  ce_config_deinit();
  scanner_engine_destroy();
}

// Needs no engine. component_cleanup takes no arguments, so each case hands its product and agent
// over through the globals set in the loop.
TEST(UnofferedComponents, AreRemovedAndOfferedOnesKept) {
  for (int i = 0; i < INSTALL_DIR_SLOTS; ++i)
    if (*id_linux[i]) fs::create_directories(id_linux[i]);
  const std::string lib = slot(INSTALL_DIR_ELIB) + "/";
  const std::string data = slot(INSTALL_DIR_EBASE) + "/";
  const std::string programs = slot(INSTALL_DIR_SBIN) + "/";
  write_file(programs + "trov_daemon", "");
  ug_install_dirs = install_dirs_get(0, nullptr);
  ASSERT_NE(ug_install_dirs, nullptr);
  struct Case {
    const char *label;
    install_type *record;
    const char *agent;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
  };
  // A copy, so the shared default record stays unchanged. Each later record starts from the one
  // before: everything also has on-access scanning and both firewall flags.
  install_type scanner_product = *itype_default_record();
  scanner_product.onaccess_enabled = true;
  install_type firewall_only = scanner_product;
  firewall_only.firewall_enabled = true;
  firewall_only.pfw_enabled = true;
  install_type everything = firewall_only;
  everything.protoscan_enabled = true;
  everything.parental_type = 1;
  everything.antispam_offered = true;
  everything.disk_detection_enabled = true;
  const std::vector<std::string> all = {lib + "trov_fac", lib + "trov_sci", programs + "trov_scan",
                                        lib + "trov_mac", lib + "trov_pfw", lib + "trov_proxy",
                                        data + "zm019_64.dat", data + "zm020_64.dat",
                                        data + "zm021_64.dat"};
  // The agent type matters by itself: the cache server loses trov_fac when the type is "fac" but
  // keeps it when the type is null. Files that a case names in neither list are not checked.
  const Case cases[] = {
      {"cache server", itype_record_by_type(ITYPE_TROV), "fac", all,
       {lib + "trov_scache", programs + "trov_daemon", data + "zm000_64.dat"}},
      {"scanner product, on-access agent kac", &scanner_product, "kac",
       {lib + "trov_mac", lib + "trov_pfw", lib + "trov_proxy", data + "zm019_64.dat",
        data + "zm020_64.dat", data + "zm021_64.dat"},
       {lib + "trov_kac", lib + "trov_fac", lib + "trov_sci", programs + "trov_scan"}},
      {"no agent type", itype_record_by_type(ITYPE_TROV), nullptr,
       {lib + "trov_sci", programs + "trov_scan"}, {lib + "trov_fac"}},
      {"firewall without protocol scanning", &firewall_only, "fac",
       {lib + "trov_mac", lib + "trov_proxy", data + "zm019_64.dat", data + "zm020_64.dat",
        data + "zm021_64.dat"},
       {lib + "trov_fac", lib + "trov_sci", programs + "trov_scan", lib + "trov_pfw"}},
      {"firewall with protocol scanning", &everything, "fac", {}, all},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Written anew for each case, because the one before may have removed them. The kept list
    // follows, since it has names that are not in all, such as trov_kac.
    for (const std::string &path : all) write_file(path, "x");
    for (const std::string &path : c.kept) write_file(path, "x");
    zorvs_itype = c.record;
    ug_fac_agent_type = c.agent;
    component_cleanup();
    for (const std::string &path : c.removed) EXPECT_FALSE(fs::exists(path)) << path;
    for (const std::string &path : c.kept) EXPECT_TRUE(fs::exists(path)) << path;
  }
}

TEST(UnofferedComponents, ALinkIsRemovedNotWhatItPointsAt) {
  for (int i = 0; i < INSTALL_DIR_SLOTS; ++i)
    if (*id_linux[i]) fs::create_directories(id_linux[i]);
  write_file(slot(INSTALL_DIR_SBIN) + "/trov_daemon", "");
  ug_install_dirs = install_dirs_get(0, nullptr);
  ASSERT_NE(ug_install_dirs, nullptr);
  const std::string elsewhere = slot(INSTALL_DIR_ECACHE) + "/elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere + "/keep", "x");
  const std::string link = slot(INSTALL_DIR_EBASE) + "/zm019_64.dat";
  // Another test in this process may have left a file under this name, and creating the link would
  // then throw.
  fs::remove_all(link);
  fs::create_directory_symlink(elsewhere, link);
  zorvs_itype = itype_record_by_type(ITYPE_TROV);
  ug_fac_agent_type = nullptr;
  component_cleanup();
  // symlink_status looks at the link itself; a plain exists would follow it and report the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(elsewhere + "/keep"));
}

}  // namespace
