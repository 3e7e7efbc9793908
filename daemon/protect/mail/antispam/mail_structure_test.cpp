// The multipart tree and the From, To and Cc addresses the parser finds,
// compared with Python's email package on the sample messages of Python's
// own test suite.
#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "daemon/protect/mail/antispam/data_container.h"
#include "daemon/protect/mail/antispam/mail_parser.h"

namespace {

// Checks the mail parser against Python's email package by comparing plain text. For each test one
// Python script runs once over the sample files and its output is split by file name; the parser
// then reads each sample and writes its result in the same line format, so a string comparison
// decides. Trees come from a recursive walk over nodes and header sections, addresses from the
// item lists of the top-level header fields. Without samples or Python output there is nothing to
// compare, and the tests skip themselves.
const char kSampleDir[] = "/usr/lib/python3.11/test/test_email/data";

// One line per entity: depth, major/sub (names outside the parser's tables
// and a missing Content-Type read "unknown"), and the boundary of multiparts.
const char kPythonTree[] = R"PY(
import email, sys
from email import policy
MAJOR = ["text","image","audio","video","application","message","multipart"]
SUB = ["plain","html","jpeg","gif","basic","mpeg","octet-stream","postscript","ms-tnef",
       "rfc822","partial","external-body","mixed","alternative","parallel","digest","related"]
def name(n, table):
    return n if n in table else "unknown"
def walk(m, depth):
    if m.get("Content-Type") is None:
        major, sub = "unknown", "unknown"
    else:
        major, sub = name(m.get_content_maintype(), MAJOR), name(m.get_content_subtype(), SUB)
    b = m.get_boundary() if major == "multipart" else None
    print(depth, major + "/" + sub, b or "-")
    if m.is_multipart():
        for p in m.get_payload():
            walk(p, depth + 1)
for path in sys.argv[1:]:
    print("==", path)
    with open(path, "rb") as f:
        walk(email.message_from_binary_file(f, policy=policy.compat32), 0)
)PY";

// Every address of the From, To and Cc fields, one line each.
const char kPythonAddresses[] = R"PY(
import email, sys
from email import policy
from email.utils import getaddresses
for path in sys.argv[1:]:
    print("==", path)
    with open(path, "rb") as f:
        m = email.message_from_binary_file(f, policy=policy.compat32)
    for h in ("From", "To", "Cc"):
        for name, addr in getaddresses([str(v) for v in m.get_all(h, [])]):
            if addr:
                print(h, addr)
)PY";

// Collects only standard output, and the exit status is dropped: a command that fails halfway
// still yields what it printed before. A pipe that cannot be opened gives an empty string, which
// callers see as no output.
std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Writes one line for an entity, then recurses into its children. The header section is passed
// beside the body because the content type and boundary live in the header, which the enclosing
// message or part owns.
void Walk(const AsMailNode *node, const AsHeaderSection *header, int depth, std::string *out) {
  // content_type packs two numbers: the low three bits hold the major type, the rest the subtype.
  // A value of 111, for example, splits into major 7 and subtype 13. An entity without a header
  // section counts as 0 for both.
  unsigned major = header ? header->content_type & 7 : 0;
  unsigned sub = header ? header->content_type >> 3 : 0;
  std::string boundary = "-";
  // Major type 7 is multipart. It can only come from an existing header, since a missing one gave
  // 0 above, so header needs no null check of its own here.
  if (major == 7 && header->boundary.start)
    boundary.assign(header->boundary.start, header->boundary.end);
  *out += std::to_string(depth) + " " + MajorTypeName(major) + "/" + SubtypeName(sub) + " " +
          boundary + "\n";
  // The check comes after the line is written, so an entity with no body still appears in the
  // tree, as it does in Python's output.
  if (!node) return;
  if (node->type == AS_NODE_MESSAGE) {
    auto *message = static_cast<const AsMessage *>(node);
    // An enclosed message is one level deeper and brings its own header section, matching the
    // script's walk into the single payload of a message entity.
    Walk(message->body, message->header, depth + 1, out);
  } else if (node->type == AS_NODE_MULTIPART) {
    // Parts are a linked list in mail order. Only those of kind 1 get a line; other kinds are
    // passed over without changing the depth.
    for (const AsPart *part = static_cast<const AsMultipart *>(node)->first_part; part;
         part = part->next)
      if (part->kind == 1) Walk(part->body, part->header, depth + 1, out);
  }
}

// Failures return a short phrase instead of a tree. Tree lines start with a depth number, so such
// a phrase cannot equal Python's output and shows up as the reason in the failed comparison.
std::string ParserTree(const std::string &path) {
  AsDataContainer_File file;
  if (!file.Open(path.c_str(), false)) return "unreadable";
  AsMailParser parser;
  parser.SetAllLevels(5, 5);
  if (parser.Allocate(16384, 4096) != 0) return "no buffers";
  // A null callback means no stop rule, so the body is parsed as well as the headers; the tree
  // below the top level depends on that.
  if (parser.Parse(&file, nullptr) != 0) return "parse failed";
  std::string out;
  const AsMessage *root = parser.root;
  Walk(root->body, root->header, 0, &out);
  return out;
}

// Gives the same lines as the address script: a field name, a space and the address. Only the root
// header section is read, as the script asks only the outermost message for its fields.
std::string ParserAddresses(const std::string &path) {
  AsDataContainer_File file;
  if (!file.Open(path.c_str(), false)) return "unreadable";
  AsMailParser parser;
  parser.SetAllLevels(5, 5);
  if (parser.Allocate(16384, 4096) != 0) return "no buffers";
  if (parser.Parse(&file, nullptr) != 0) return "parse failed";
  std::string out;
  // Field ids in the parser's numbering. The order From, To, Cc is the script's order, and the
  // outer loop runs over it so that lines are grouped by field name rather than by position in the
  // mail.
  const std::pair<u8, const char *> kFields[] = {{4, "From"}, {7, "To"}, {8, "Cc"}};
  for (const auto &wanted : kFields) {
    for (const AsHeaderField *field = parser.root->header ? parser.root->header->first_field : nullptr;
         field; field = field->next) {
      if (field->id != wanted.first) continue;
      for (const AsFieldItem *item = field->first_item; item; item = item->next) {
        // A field's item list can hold other kinds of item, so the kind must be tested before the
        // cast below.
        if (item->kind != AS_ITEM_ADDRESS) continue;
        auto *address = static_cast<const AsAddressItem *>(item);
        std::string local(address->local.start, address->local.end);
        std::string domain(address->domain.start, address->domain.end);
        // Mirrors the script's "if addr" test, which drops entries whose address is empty.
        if (local.empty() && domain.empty()) continue;
        out += std::string(wanted.second) + " " + local + (domain.empty() ? "" : "@" + domain) + "\n";
      }
    }
  }
  return out;
}

// Runs a Python script over the sample messages: the text it prints for
// each one, by file name; empty when the samples are absent.
std::map<std::string, std::string> PythonPerSample(const char *script_text, size_t length) {
  std::map<std::string, std::string> result;
  DIR *dir = opendir(kSampleDir);
  if (!dir) return result;
  std::vector<std::string> names;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    // A match at position 0 means the name starts with msg_, which leaves out the other files of
    // the directory.
    if (name.rfind("msg_", 0) == 0) names.push_back(name);
  }
  closedir(dir);
  // mkstemp replaces the six X characters in this array, so it must be writable, and afterwards it
  // holds the real file name used in the command.
  char script[] = "/tmp/antispam_script.XXXXXX";
  int fd = mkstemp(script);
  if (fd < 0) return result;
  bool written = write(fd, script_text, length) == static_cast<ssize_t>(length);
  close(fd);
  std::string command = "python3 " + std::string(script);
  for (const std::string &name : names) command += " " + std::string(kSampleDir) + "/" + name;
  // After a short write the script is not run; the empty output then matches no marker and the
  // result stays empty.
  std::string all = written ? RunCommand(command) : "";
  unlink(script);
  for (const std::string &name : names) {
    // The line the scripts print before each sample. A sample whose marker is missing, for
    // instance because Python stopped early, gets no entry.
    std::string marker = "== " + std::string(kSampleDir) + "/" + name + "\n";
    size_t at = all.find(marker);
    if (at == std::string::npos) continue;
    at += marker.size();
    // The text ends at the next marker. For the last sample find returns npos, and the huge count
    // that results is cut by substr to the end of the output.
    result[name] = all.substr(at, all.find("== ", at) - at);
  }
  return result;
}

// Where the parser's rules knowingly differ from the email package.
const std::map<std::string, const char *> kDifferences = {
    {"msg_02.txt", "parts of a digest without Content-Type are leaf bodies, not message/rfc822"},
    {"msg_14.txt", "a Content-Type without a subtype is unknown, not text/plain"},
    {"msg_15.txt", "a nested multipart with its parent's boundary takes the delimiters itself"},
    {"msg_16.txt", "message/delivery-status is a leaf body"},
    {"msg_30.txt", "parts of a digest without Content-Type are leaf bodies"},
    {"msg_33.txt", "a boundary* parameter (RFC 2231) is not a boundary"},
    {"msg_34.txt", "parts of a digest without Content-Type are leaf bodies"},
    {"msg_36.txt", "message/external-body is a leaf body"},
    {"msg_37.txt", "a delimiter matches as a prefix: --ABCDEFG is a delimiter of ABCDE"},
    {"msg_39.txt", "a nested multipart with its parent's boundary takes the delimiters itself"},
    {"msg_43.txt", "message/delivery-status is a leaf body"},
};

TEST(MailStructure, SameTreeAsPythonEmail) {
  std::map<std::string, std::string> expected = PythonPerSample(kPythonTree, sizeof kPythonTree - 1);
  if (expected.empty()) GTEST_SKIP() << kSampleDir << " is absent (package libpython3.11-testsuite)";
  // A lower bound on the samples, so that a script which broke off early does not pass with only a
  // few comparisons.
  EXPECT_GE(expected.size(), 40u);
  for (const auto &sample : expected) {
    std::string tree = ParserTree(std::string(kSampleDir) + "/" + sample.first);
    if (kDifferences.count(sample.first)) {
      // A listed sample must still differ. If the parser comes to agree with Python, this fails
      // and the entry has to leave kDifferences.
      EXPECT_NE(tree, sample.second) << sample.first << " now agrees: " << kDifferences.at(sample.first);
      continue;
    }
    EXPECT_EQ(tree, sample.second) << sample.first;
  }
}

TEST(MailStructure, SameAddressesAsPythonGetaddresses) {
  std::map<std::string, std::string> expected =
      PythonPerSample(kPythonAddresses, sizeof kPythonAddresses - 1);
  if (expected.empty()) GTEST_SKIP() << kSampleDir << " is absent (package libpython3.11-testsuite)";
  EXPECT_GE(expected.size(), 40u);
  for (const auto &sample : expected) {
    // No sample needs an exception: the parser agrees on every address.
    EXPECT_EQ(ParserAddresses(std::string(kSampleDir) + "/" + sample.first), sample.second)
        << sample.first;
  }
}

}  // namespace
