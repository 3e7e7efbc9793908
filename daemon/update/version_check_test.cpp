// The version check against a loopback stand-in of the version service:
// the posted document, the reply's flag, texts, language entries and change
// log, the sizes that do not fit, the growing response buffer, and the
// version numbers' packing.
#include "daemon/update/version_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/services/proxy_settings.h"
#include "platform/install_type.h"
#include "platform/proc_utils.h"
#include "transport/http/http_servers_testutil.h"
#include "update/client/package_testutil.h"

namespace {

using update_test::read_text;
using update_test::write_text;

// Runs the check end to end against a small HTTP server process that stores the posted body in one
// file and answers from another. The fixture starts a server for each test, points the global
// host, port and install record at test values and puts them back afterwards. Tests write the
// answer with Reply, then call either version_check_request for the finished result or Exchange
// for the raw record. The number tests need none of this and stand alone.
TEST(VersionNumbers, PackingAndComparing) {
  struct Row {
    const char *text;
    u32 packed;
  };
  for (const Row &row : {Row{"1.2.5.101", 0x01020565}, Row{"1.2.5", 0x01020500},
                         Row{"1.2", 0}, Row{"x.y", 0}, Row{"255.0.0.1", 0xFF000001}}) {
    EXPECT_EQ(version_to_u32(row.text), row.packed) << row.text;
  }
  EXPECT_EQ(version_to_u32(nullptr), 0u);
  EXPECT_LT(version_to_u32("1.2.5"), version_to_u32("1.2.5.1"));
  EXPECT_EQ(version_compare("1.2.5.100", "1.2.5.101"), -1);
  // "1.3" has only two numbers, so the result is 0 although its second number is higher.
  EXPECT_EQ(version_compare("1.3", "1.2.5"), 0);
  EXPECT_EQ(version_compare("2.0.0", "1.9.9.9"), 1);
}

std::string node(const std::string &name, const std::string &type, const std::string &value) {
  return "<NODE NAME=\"" + name + "\" TYPE=\"" + type + "\" VALUE=\"" + value + "\" />";
}

// Size is hexadecimal, so "1000" is expected back as 4096. The link holds an encoded line feed
// that the result must lose. Padding goes ahead of SECTION, where it enlarges the document without
// changing the reply.
std::string reply_document(const std::string &version, const std::string &lists,
                           const std::string &padding = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VERSIONSERVICE>" + padding +
         "<SECTION ID=\"2000304\"><VERSIONREPLY>" + node("Version", "STRING", version) +
         node("DwnlLink", "STRING", "http://dl.example/trov&#10;.rpm") +
         node("DwnlLinkAlt", "STRING", "") + node("SpecLink", "STRING", "") +
         node("Size", "DWORD", "1000") + node("Error", "DWORD", "0") + lists +
         "</VERSIONREPLY></SECTION></VERSIONSERVICE>\n";
}

// The line text is inserted as it is, so special characters must already be XML-escaped, as in
// "fixed&#9;things".
std::string change_log(int lines, const std::string &line) {
  std::string out = "<NODE NAME=\"ChangeLog\" TYPE=\"SUBNODE\">";
  for (int i = 0; i < lines; ++i)
    out += "<NODE NAME=\"ChangeLog_Line" + std::to_string(i) + "\" TYPE=\"STRING\" VALUE=\"" +
           line + "\" />";
  return out + "</NODE>";
}

// The second language has no link or size, and the last node isn't a language at all, so two
// entries are expected from three nodes.
const std::string kLanguages =
    "<NODE NAME=\"LngVersions\" TYPE=\"SUBNODE\">"
    "<NODE NAME=\"LNG\" VALUE=\"en\">" "<NODE NAME=\"Version\" VALUE=\"1.2.5.101\" />"
    "<NODE NAME=\"DwnlLink\" VALUE=\"http://dl.example/en.rpm\" />"
    "<NODE NAME=\"Size\" VALUE=\"1f4\" /></NODE>"
    "<NODE NAME=\"LNG\" VALUE=\"de\"><NODE NAME=\"Version\" VALUE=\"1.2.5.100\" /></NODE>"
    "<NODE NAME=\"Other\" VALUE=\"x\" /></NODE>";

class VersionCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<update_test::TempDir>();
    port_ = http_test::free_port();
    write_text(dir_->file("reply"), reply_document("1.2.5.101", ""));
    server_ = std::make_unique<http_test::ServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", VERSION_TEST_SERVICE, std::to_string(port_),
                                 dir_->file("body"), dir_->file("reply")},
        port_);
    ASSERT_TRUE(server_->ready());
    saved_host_ = version_service_host;
    saved_port_ = version_service_port;
    version_service_host = "127.0.0.1";
    version_service_port = static_cast<u32>(port_);
    saved_itype_ = zorvs_itype;
    // A copy, so the test's record is separate from the table's and can be swapped out by pointer.
    itype_ = *itype_record_at(1);
    zorvs_itype = &itype_;
  }
  void TearDown() override {
    version_service_host = saved_host_;
    version_service_port = saved_port_;
    zorvs_itype = saved_itype_;
  }
  // The running server picks up the new file for its next answer, so one test can go through
  // several replies.
  void Reply(const std::string &document) { write_text(dir_->file("reply"), document); }
  // The exchange with a reply record of capacity bytes.
  int Exchange(u32 flags, u32 capacity, std::vector<u8> *reply, u32 *length) {
    // The request has the full form but no server of its own, which sends it to the host and port
    // the fixture set.
    version_request request{};
    request.size = sizeof request;
    snprintf(request.Version, sizeof request.Version, "1.2.5.100");
    request.Flags = flags;
    reply->assign(capacity, 0);
    // The size word stays 1160 whatever the capacity, so a test can offer a record smaller than
    // the form it claims. Capacity must be at least 4 to hold the word.
    const u32 form = 1160;
    memcpy(reply->data(), &form, sizeof form);
    *length = capacity;
    return version_service_exchange(&request, nullptr, reply->data(), length, 30);
  }

  std::unique_ptr<update_test::TempDir> dir_;
  std::unique_ptr<http_test::ServerProcess> server_;
  int port_ = 0;
  const char *saved_host_ = nullptr;
  u32 saved_port_ = 0;
  install_type itype_{};
  install_type *saved_itype_ = nullptr;
};

TEST_F(VersionCheck, PostedDocumentAndResult) {
  Reply(reply_document("99.0.0.1", change_log(2, "fixed&#9;things")));
  version_check_result *result = nullptr;
  ASSERT_EQ(version_check_request(&result, nullptr), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->newer, 1);
  EXPECT_STREQ(result->version, "99.0.0.1");
  EXPECT_STREQ(result->download_link, "http://dl.example/trov.rpm");  // no control characters
  EXPECT_STREQ(result->size_text, "4096");
  EXPECT_STREQ(result->changelog, "fixedthings\nfixedthings\n");
  version_check_result_free(result);

  const std::string body = read_text(dir_->file("body"));
  // The stored file begins with the requested path on a line of its own, followed by the posted
  // document.
  EXPECT_EQ(body.rfind("/versioncheckxml\n", 0), 0u) << body;
  for (const std::string &part :
       {std::string("<VERSIONSERVICE>\n <SECTION ID=\"2000304\">\n  <VERSIONREQUEST>"),
        "<NODE NAME=\"ProductType\" VALUE=\"" + std::string(itype_.version_check_product_type) +
            "\" TYPE=\"STRING\" />",
        "<NODE NAME=\"Version\" VALUE=\"" + std::string(product_version_get()) +
            "\" TYPE=\"STRING\" />",
        std::string("<NODE NAME=\"Language\" VALUE=\""),
        std::string("<NODE NAME=\"Platform\" VALUE=\""),
        std::string("<NODE NAME=\"Flags\" VALUE=\"19\" TYPE=\"DWORD\" />"),
        std::string("<NODE NAME=\"OsBuild\" VALUE=\"\" TYPE=\"STRING\" />")})
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;

  // An older or unparsable version is not newer; an empty one fails.
  for (const char *version : {"1.2.5", "junk"}) {
    Reply(reply_document(version, ""));
    ASSERT_EQ(version_check_request(&result, nullptr), 0) << version;
    EXPECT_EQ(result->newer, 0) << version;
    EXPECT_EQ(result->changelog, nullptr);
    version_check_result_free(result);
  }
  Reply(reply_document("", ""));
  // Reset first, so the null check afterwards shows that a failed call stores no result.
  result = nullptr;
  EXPECT_EQ(version_check_request(&result, nullptr), 5000);
  EXPECT_EQ(result, nullptr);
  // Without an install record the call fails before anything is sent. TearDown restores the
  // pointer.
  zorvs_itype = nullptr;
  EXPECT_EQ(version_check_request(&result, nullptr), 5000);
}

TEST_F(VersionCheck, LanguageEntriesAndChangeLogInTheRecord) {
  Reply(reply_document("1.2.5.101", kLanguages + change_log(1, "one")));
  std::vector<u8> reply;
  u32 length = 0;
  // 0x30 asks for both the change log (0x10) and the languages (0x20).
  ASSERT_EQ(Exchange(0x30, 5256, &reply, &length), 0);
  version_reply head;
  memcpy(&head, reply.data(), sizeof head);
  EXPECT_STREQ(head.Version, "1.2.5.101");
  EXPECT_EQ(head.Size, 4096u);
  EXPECT_EQ(head.language_count, 2u);
  // The log starts right after two entries: 832 + 656 = 1488. Its five characters take 20 bytes,
  // so 1508 bytes are used.
  EXPECT_EQ(head.changelog_offset, 832u + 2 * 328);
  EXPECT_EQ(length, 832u + 2 * 328 + 5 * 4);
  version_language en, de;
  memcpy(&en, reply.data() + 832, sizeof en);
  memcpy(&de, reply.data() + 832 + 328, sizeof de);
  EXPECT_STREQ(en.code, "en");
  EXPECT_STREQ(en.DwnlLink, "http://dl.example/en.rpm");
  EXPECT_EQ(en.Size, 0x1F4u);
  EXPECT_STREQ(de.Version, "1.2.5.100");
  // Each character takes 32 bits, and both the line feed and the closing 0 belong to the log.
  const u32 expected[] = {'o', 'n', 'e', '\n', 0};
  EXPECT_EQ(memcmp(reply.data() + head.changelog_offset, expected, sizeof expected), 0);

  // Without the flags: neither entries nor log.
  ASSERT_EQ(Exchange(0, 5256, &reply, &length), 0);
  memcpy(&head, reply.data(), sizeof head);
  EXPECT_EQ(head.language_count, 0u);
  EXPECT_EQ(head.changelog_offset, 0u);
  // With nothing asked for, only the fixed part counts, not the full 1160 of the form.
  EXPECT_EQ(length, 832u);
}

TEST_F(VersionCheck, SizesThatDoNotFit) {
  struct Row {
    const char *name;
    int lines;
    std::string line;
    int result;
    u32 length;
  };
  // Each line gains a line feed and the log a closing 0. 1022 + 2 = 1024 characters fill 5256
  // bytes exactly; one more needs 5260, which is reported in length along with 7009.
  const Row rows[] = {
      {"1023 characters fit", 1, std::string(1022, 'a'), 0, 1160 + 1024 * 4},
      {"1024 do not", 1, std::string(1023, 'a'), 7009, 1160 + 1025 * 4},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Reply(reply_document("1.2.5.101", change_log(row.lines, row.line)));
    std::vector<u8> reply;
    u32 length = 0;
    EXPECT_EQ(Exchange(0x10, 5256, &reply, &length), row.result);
    EXPECT_EQ(length, row.length);
  }
  version_check_result *result = nullptr;
  // The last reply is still in place and the daemon's own buffer is also 5256 bytes, so the same
  // log is too large here as well.
  EXPECT_EQ(version_check_request(&result, nullptr), 7009);
  EXPECT_EQ(result, nullptr);

  std::vector<u8> reply;
  u32 length = 0;
  // 1000 bytes can't hold the 1160 claimed by the size word, so this is a bad argument, not a
  // record that is too small.
  EXPECT_EQ(Exchange(0x10, 1000, &reply, &length), 7011) << "smaller than the size word";
}

TEST_F(VersionCheck, ResponsesBeyondTheFirstBufferGrowIt) {
  // A document of more than 131072 bytes is read whole; past 2 MiB it fails.
  Reply(reply_document("1.2.5.101", "", "<PAD V=\"" + std::string(300000, 'p') + "\" />"));
  std::vector<u8> reply;
  u32 length = 0;
  // The first buffer of 131072 fills up and the second, of 524288, holds the whole document.
  EXPECT_EQ(Exchange(0, 5256, &reply, &length), 0);
  Reply(reply_document("1.2.5.101", "", "<PAD V=\"" + std::string(2200000, 'p') + "\" />"));
  // 2200000 bytes also fill the third and last buffer of 2097152, so the exchange gives up.
  EXPECT_EQ(Exchange(0, 5256, &reply, &length), 5000);
}

TEST_F(VersionCheck, ThroughAProxy) {
  const std::string dir = dir_->file("proxy");
  mkdir(dir.c_str(), 0700);
  http_test::Tinyproxy proxy(dir);
  ASSERT_TRUE(proxy.ready());
  ProxyInfo info{};
  // Without this flag the address and port below would be ignored and the request would go out
  // directly.
  info.use = 1;
  snprintf(info.address, sizeof info.address, "127.0.0.1");
  info.port = static_cast<u32>(proxy.port());
  version_check_result *result = nullptr;
  ASSERT_EQ(version_check_request(&result, &info), 0);
  version_check_result_free(result);
  // A direct request would succeed too, so only the proxy's log shows that the request really
  // passed through it.
  EXPECT_NE(read_text(dir + "/tinyproxy.log").find("versioncheckxml"), std::string::npos);
}

}  // namespace
