// The antispam log record built from scan-result texts and small mail
// files: the header fields, the texts in their order and limits, and the
// address list's budget.
#include "daemon/protect/mail/antispam/spam_log_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/qor_file_testutil.h"

namespace {

using file_test::TempDir;

// Builds records from small mail files and scan texts and checks them as raw bytes. Fields are
// read back at fixed offsets, so a change in the header's layout shows up here, and the offsets in
// the header lead to the UTF-16 texts behind it. Most expectations sit in a table of cases that
// share one checking function. The text limit and the address budget are tested by calling the
// append and format functions directly.
u16 u16_at(const std::string &r, size_t at) {
  u16 v = 0;
  memcpy(&v, r.data() + at, 2);
  return v;
}

// Copied with memcpy because a string's bytes need not be aligned for a u32.
u32 u32_at(const std::string &r, size_t at) {
  u32 v = 0;
  memcpy(&v, r.data() + at, 4);
  return v;
}

// The UTF-16 text at offset (ASCII here), "<none>" for offset 0.
std::string text_at(const std::string &r, u32 offset) {
  if (offset == 0) return "<none>";
  std::string text;
  // Stops at the zero unit or at the end of the record, whichever comes first, so a bad offset or
  // a missing terminator does not read beyond the string.
  for (size_t at = offset; at + 2 <= r.size() && u16_at(r, at); at += 2)
    text += static_cast<char>(u16_at(r, at));
  return text;
}

// Copies by length, not as a C string, since the header and the UTF-16 texts are full of zero
// bytes.
std::string build(const char *path, const char *text) {
  SpamLogRecord record;
  antispam_build_record(&record, path, text);
  return std::string(record.Data(), record.Length());
}

struct Expected {
  u16 action, score, mark;
  const char *senders, *recipients, *subject;  // subject none: the folded one
};

void expect_record(const std::string &r, const Expected &e, const std::string &what) {
  ASSERT_GE(r.size(), 60u) << what;
  EXPECT_EQ(u32_at(r, 0), r.size()) << what;
  EXPECT_EQ(u16_at(r, 8), e.score) << what;
  EXPECT_EQ(u16_at(r, 10), e.action) << what;
  EXPECT_EQ(u16_at(r, 12), e.mark) << what;
  // The engine kind comes from the engine, not from the scan text, so it is 2 in each case, even
  // without a verdict line.
  EXPECT_EQ(u16_at(r, 14), 2) << what;
  for (size_t at : {4, 6, 16, 20, 24, 28, 44, 48, 52, 56})
    EXPECT_EQ(r[at] | r[at + 1], 0) << what << " at " << at;
  EXPECT_EQ(text_at(r, u32_at(r, 32)), e.senders) << what;
  EXPECT_EQ(text_at(r, u32_at(r, 36)), e.recipients) << what;
  if (e.subject) {
    EXPECT_EQ(text_at(r, u32_at(r, 40)), e.subject) << what;
  } else {
    const std::string subject = text_at(r, u32_at(r, 40));
    // The exact cut depends on the 512-byte header limit, so only a range is checked: long enough
    // to span several folded lines, yet below the limit.
    EXPECT_GT(subject.size(), 400u) << what;
    EXPECT_LT(subject.size(), 512u) << what;
    EXPECT_EQ(subject.substr(0, 3), "s s") << what;  // unfolded
  }
  // The texts follow the header in the order senders, recipients, subject.
  u32 next = 60;
  // Each text must start where the one before it ended, zero unit included. For the plain mail, 22
  // characters of sender at 60 put the recipients at 106, their 30 characters put the subject at
  // 168, and "Offer" ends the record at 180. An absent text takes no room and is passed over.
  for (size_t at : {32, 36, 40}) {
    const u32 offset = u32_at(r, at);
    if (!offset) continue;
    EXPECT_EQ(offset, next) << what;
    next = offset + 2 * static_cast<u32>(text_at(r, offset).size() + 1);
  }
  EXPECT_EQ(next, r.size()) << what;
}

TEST(SpamLogRecord, RecordsOfMailsAndScanTexts) {
  TempDir dir;
  // Bob comes first in the To field but second in the expected text: the list orders by domain,
  // and a.example sorts before b.example.
  const std::string plain =
      "From: Alice <alice@mail.example.org>\r\n"
      "To: bob@b.example, Carol <carol@a.example>\r\n"
      "Subject: Offer\r\n\r\nbody\r\n";
  // Return-Path, Sender and Reply-To carry addresses that must not appear as senders. The
  // recipients share one domain, so their local parts decide the order: b, c, d, e, o, t.
  const std::string many =
      "Return-Path: <bounce@x.example>\r\nSender: sender@x.example\r\n"
      "Reply-To: reply@x.example\r\n"
      "To: t@x.example\r\nCc: c@x.example\r\nBcc: b@x.example\r\n"
      "Delivered-To: d@x.example\r\nX-Original-To: o@x.example\r\n"
      "X-Envelope-To: e@x.example\r\n\r\n";
  // Header fields are cut at 512 bytes, well inside the text's limit.
  std::string long_subject = "Subject: s";
  // Fifteen continuation lines of 103 bytes make a subject of about 1500 bytes, far over the
  // 512-byte limit. The To field after it must still be found.
  for (int i = 0; i < 15; i++) long_subject += "\r\n " + std::string(100, 's');
  long_subject += "\r\nTo: a@b.example\r\n\r\n";
  // To and Subject stand only in the inner part, so the record must show neither, while From of
  // the outer header is kept.
  const std::string multipart =
      "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
      "--XX\r\nTo: inner@b.example\r\nSubject: inner\r\n\r\npart\r\n--XX--\r\n";
  const struct {
    const char *name;
    std::string mail;  // empty: no such file
    const char *text;
    Expected expected;
  } cases[] = {
      {"spam with one sender, two recipients and a subject", plain,
       "X-ZORV-AS: R=SPAM; S=95\r\n",
       {1, 95, 0x4000, "alice@mail.example.org", "carol@a.example, bob@b.example", "Offer"}},
      {"no verdict line", plain, "X-Other: 1\r\n",
       {0, 0, 0x8000, "alice@mail.example.org", "carol@a.example, bob@b.example", "Offer"}},
      {"a verdict word that is none of ours keeps no score", plain, "X-ZORV-AS: R=MAYBE; S=10",
       {0, 0, 0x8000, "alice@mail.example.org", "carol@a.example, bob@b.example", "Offer"}},
      {"OK", plain, "X-ZORV-AS: R=OK; S=3", {4, 3, 0x8000, "alice@mail.example.org",
                                             "carol@a.example, bob@b.example", "Offer"}},
      {"HOLD", plain, "X-ZORV-AS: R=HOLD; S=50",
       {4, 50, 0x8000, "alice@mail.example.org", "carol@a.example, bob@b.example", "Offer"}},
      {"only From is a sender; every recipient field counts", many, "X-ZORV-AS: R=SPAM; S=1",
       {1, 1, 0x4000, "<none>",
        "b@x.example, c@x.example, d@x.example, e@x.example, o@x.example, t@x.example",
        "<none>"}},
      {"a folded subject is kept up to the header line limit", long_subject,
       "X-ZORV-AS: R=SPAM; S=1", {1, 1, 0x4000, "<none>", "a@b.example", nullptr}},
      {"a body part's header is not the mail's", multipart, "X-ZORV-AS: R=OK; S=1",
       {4, 1, 0x8000, "a@b.example", "<none>", "<none>"}},
      {"a mail that cannot be opened keeps the verdict", "", "X-ZORV-AS: R=SPAM; S=95",
       {1, 95, 0x4000, "<none>", "<none>", "<none>"}},
  };
  int n = 0;
  for (const auto &c : cases) {
    const std::string path = dir.path() + "/mail" + std::to_string(n++);
    // For an empty mail no file is written, so the path names nothing and opening it fails.
    if (!c.mail.empty()) file_test::write_file(path, c.mail);
    expect_record(build(path.c_str(), c.text), c.expected, c.name);
  }
}

TEST(SpamLogRecord, AnEmptyScanTextLeavesTheHeaderZero) {
  TempDir dir;
  const std::string path = dir.path() + "/mail";
  file_test::write_file(path, "From: a@b.example\r\n\r\n");
  // Null and empty text return before anything is set, so even total_length stays 0 although the
  // mail exists and has a sender.
  for (const char *text : {"", static_cast<const char *>(nullptr)})
    EXPECT_EQ(build(path.c_str(), text), std::string(60, '\0'));
  // With a verdict but no path the record is the bare header: no texts are appended.
  EXPECT_EQ(build(nullptr, "X-ZORV-AS: R=SPAM; S=2").size(), 60u);
}

// Covers both sides of the limit. 1500 characters are cut to 1023 units, giving 60 + 2 * 1024 =
// 2108 bytes; 1023 pass uncut; an empty text adds nothing, not even a zero unit, and returns
// offset 0.
TEST(SpamLogRecord, TextsAreCutTo1023Units) {
  const struct {
    std::string text;
    size_t units;
  } cases[] = {{std::string(1500, 's'), 1023}, {std::string(1023, 's'), 1023}, {"ab", 2}, {"", 0}};
  for (const auto &c : cases) {
    SpamLogRecord record;
    const u32 offset = record_append_text(&record, c.text.c_str());
    const std::string r(record.Data(), record.Length());
    EXPECT_EQ(offset, c.units ? 60u : 0u) << c.text.size();
    EXPECT_EQ(r.size(), 60 + (c.units ? 2 * (c.units + 1) : 0)) << c.text.size();
    if (offset) {
      EXPECT_EQ(text_at(r, offset), c.text.substr(0, c.units));
    }
  }
}

TEST(SpamLogRecord, TheAddressBudgetSkipsWhatDoesNotFit) {
  AsAddrList list(false, false, false);
  const char empty[] = "";
  const AsRange none{empty, empty};
  // Takes the domain in the list's own reversed form, so "example.a" is expected back as
  // "a.example".
  auto add = [&](const std::string &local, const char *reversed_domain) {
    list.Add(0, none, {local.data(), local.data() + local.size()},
             {reversed_domain, reversed_domain + strlen(reversed_domain)});
  };
  // Nine addresses of 250 bytes sort first; eight fit, the ninth does not,
  // and a short one after it still does.
  std::string expected;
  for (char c = 'a'; c <= 'i'; c++) {
    // 240 bytes of local part, the @ and 9 bytes of domain make 250. Eight such entries with seven
    // separators use 2014 of the 2047 bytes and leave 33, too few for the ninth.
    const std::string local = std::string(239, 'x') + c;
    add(local, "example.a");
    if (c == 'i') continue;
    if (!expected.empty()) expected += ", ";
    expected += local + "@a.example";
  }
  // Its domain sorts behind example.a, so it is tried after the long ones. It needs 14 of the 33
  // bytes left and is therefore written.
  add("b", "example.z");
  expected += ", b@z.example";
  // Entries without a local part or a domain are skipped.
  const char domain_only[] = "example.y";
  // A domain-only entry has no local part to print, so it must add neither text nor a separator.
  list.Add(AS_ADDR_DOMAIN_ENTRY, none, none, {domain_only, domain_only + 9});
  char out[2048];
  format_address_list(&list, out);
  EXPECT_EQ(std::string(out), expected);
  EXPECT_LE(strlen(out), 2047u);

  AsAddrList empty_list(false, false, false);
  // The marker shows that an empty list still writes the terminating zero instead of leaving the
  // buffer untouched.
  out[0] = 'x';
  format_address_list(&empty_list, out);
  EXPECT_STREQ(out, "");
}

}  // namespace
