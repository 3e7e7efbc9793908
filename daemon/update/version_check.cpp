// The version check: the request record as an XML document posted to the
// version service, its answer read into the reply record with the language
// entries and the change log, and the result request 42 answers with.
#include "daemon/update/version_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "daemon/services/proxy_settings.h"
#include "platform/charset.h"
#include "platform/install_type.h"
#include "platform/language_table.h"
#include "platform/proc_utils.h"
#include "transport/http/http.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_document.h"
#include "transport/xml/xml_structure.h"

// Turns a fixed-layout request record into XML, posts it and packs the answer into one
// caller-supplied block. version_check_request fills the request from the installed product and
// the proxy settings, calls version_service_exchange, then copies the block into separately
// allocated texts. The exchange checks both size words before it copies or sends anything, repeats
// the post with a larger buffer when an answer fills the current one, and hands the text to
// version_reply_read. That function works out the needed bytes before writing, so a record that is
// too small keeps its contents.
const char *version_service_host = TROV_VERSION_SERVICE_HOST;
// Host and port are read at each exchange that names no server of its own, so a change takes
// effect with the next call.
u32 version_service_port = 80;

namespace {

constexpr char kServicePath[] = "versioncheckxml";
constexpr u32 kAskChangeLog = 0x10;
constexpr u32 kAskLanguages = 0x20;
// Contains kAskChangeLog (0x10) but not kAskLanguages (0x20), so the daemon's own check gets a
// change log and no language entries.
constexpr u32 kDaemonFlags = 0x19;
// The fixed part plus one language entry: 832 + 328 = 1160. The earlier form lacks the 4 bytes of
// Error: 828 + 328 = 1156.
constexpr u32 kReplyForm = 1160;
constexpr u32 kEarlierReplyForm = 1156;
// Leaves 5256 - 1160 = 4096 bytes after the reply form, which is 1024 change log characters of 4
// bytes, the closing 0 included.
constexpr u32 kReplyBuffer = 5256;
constexpr size_t kFirstResponse = 131072;
// Each retry multiplies the buffer by 4, so the sizes tried are 131072, 524288 and 2097152 bytes.
constexpr int kLargerResponses = 2;
constexpr int kTimeoutSeconds = 60;
constexpr size_t kSizeText = 256;

// Only these fields reach the service. The size word, the proxy and the server fields steer the
// exchange locally and stay out of the document. The lengths given here must match the arrays in
// version_request.
const _XML_STRUCT_DESC kRequestDesc[] = {
    {XML_DESC_PATH, nullptr, 0, 0, 0, L"SECTION;ID=#02000304\\VERSIONREQUEST", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_request, ProductType), 32, 0, "ProductType", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_request, Version), 32, 0, "Version", 0},
    {XML_DESC_DWORD, nullptr, offsetof(version_request, Language), 4, 0, "Language", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_request, Platform), 64, 0, "Platform", 0},
    {XML_DESC_DWORD, nullptr, offsetof(version_request, Flags), 4, 0, "Flags", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_request, OsBuild), 64, 0, "OsBuild", 0},
    {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
};

// changelog_offset and language_count have no entry because they describe the packed block, not
// the document; version_reply_read computes them.
const _XML_STRUCT_DESC kReplyDesc[] = {
    {XML_DESC_PATH, nullptr, 0, 0, 0, L"SECTION;ID=#02000304\\VERSIONREPLY", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_reply, Version), 32, 0, "Version", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_reply, DwnlLink), 260, 0, "DwnlLink", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_reply, DwnlLinkAlt), 260, 0, "DwnlLinkAlt", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_reply, SpecLink), 260, 0, "SpecLink", 0},
    {XML_DESC_DWORD, nullptr, offsetof(version_reply, Size), 4, 0, "Size", 0},
    {XML_DESC_DWORD, nullptr, offsetof(version_reply, Error), 4, 0, "Error", 0},
    {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
};
// The earlier form ends before Error.
const _XML_STRUCT_DESC kEarlierReplyDesc[] = {
    {XML_DESC_PATH, nullptr, 0, 0, 0, L"SECTION;ID=#02000304\\VERSIONREPLY", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_reply, Version), 32, 0, "Version", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_reply, DwnlLink), 260, 0, "DwnlLink", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_reply, DwnlLinkAlt), 260, 0, "DwnlLinkAlt", 0},
    {XML_DESC_STRING, nullptr, offsetof(version_reply, SpecLink), 260, 0, "SpecLink", 0},
    {XML_DESC_DWORD, nullptr, offsetof(version_reply, Size), 4, 0, "Size", 0},
    {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
};

// Each form ends at a field boundary of version_request: 140 after Flags, 404 after proxy_port,
// 468 after OsBuild, 992 after server_port.
bool request_form(u32 size) { return size == 140 || size == 404 || size == 468 || size == 992; }

// Goes through memcpy because the address may be unaligned: records are packed and the buffers are
// plain bytes.
u32 read_u32(const void *at) {
  u32 value;
  memcpy(&value, at, sizeof value);
  return value;
}

void write_u32(void *at, u32 value) { memcpy(at, &value, sizeof value); }

// Ties the document to a scope, so each early return in the functions using it releases the
// document. Creation can fail, so doc must be checked before use.
struct Document {
  _XML_HANDLE *doc = XML_CreateDocument(0);
  ~Document() {
    if (doc) XML_DestroyDocument(doc);
  }
};

// The first call, without a buffer, only asks for the length; the second fills the text, which is
// then cut at its first 0. A missing attribute, an empty one and a failed read all give an empty
// string, so callers can't tell them apart.
std::wstring attribute(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name) {
  size_t length = 0;
  if (XML_GetAttribute(doc, element, name, nullptr, &length) != 0 || length == 0) return L"";
  std::wstring text(length, L'\0');
  if (XML_GetAttribute(doc, element, name, text.data(), &length) != 0) return L"";
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

std::string narrow(const std::wstring &text) {
  std::string out(WcsUtf8Size(text.c_str()), '\0');
  // The written count includes the closing 0, which std::string keeps by itself, hence the minus
  // one. A count of 0 gives an empty text.
  const size_t written = WcsToUtf8(text.c_str(), out.data(), out.size());
  out.resize(written ? written - 1 : 0);
  return out;
}

// N comes from the array itself, so the text is cut to N - 1 bytes and closed with a 0. It accepts
// arrays only, not pointers.
template <size_t N>
void put_cut(char (&field)[N], const std::string &text) {
  snprintf(field, N, "%s", text.c_str());
}

// The child of parent whose "NAME" is name, or none.
_XML_NODE *named_child(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name) {
  u64 it = 0;
  while (_XML_NODE *child = XML_NextChildElement(parent, &it))
    if (attribute(doc, child, L"NAME") == name) return child;
  return nullptr;
}

std::vector<version_language> language_entries(_XML_HANDLE *doc, _XML_NODE *section) {
  std::vector<version_language> entries;
  _XML_NODE *list = named_child(doc, section, L"LngVersions");
  if (!list) return entries;
  u64 it = 0;
  while (_XML_NODE *lng = XML_NextChildElement(list, &it)) {
    // Other elements in the list are skipped and take no slot in the record.
    if (attribute(doc, lng, L"NAME") != L"LNG") continue;
    // Zeroed for each element, so a language without a link or size has an empty text and 0 there.
    version_language entry{};
    put_cut(entry.code, narrow(attribute(doc, lng, L"VALUE")));
    u64 inner = 0;
    while (_XML_NODE *child = XML_NextChildElement(lng, &inner)) {
      const std::wstring name = attribute(doc, child, L"NAME");
      const std::string value = narrow(attribute(doc, child, L"VALUE"));
      if (name == L"Version") put_cut(entry.Version, value);
      if (name == L"DwnlLink") put_cut(entry.DwnlLink, value);
      if (name == L"Size") {
        unsigned size = 0;
        // Sizes are hexadecimal: "1f4" gives 500. At most eight digits are read, which fits 32
        // bits, and text that isn't a number leaves 0.
        sscanf(value.c_str(), "%8x", &size);
        entry.Size = size;
      }
    }
    entries.push_back(entry);
  }
  return entries;
}

// The change log's characters with a line feed after each line and the
// closing 0; empty without a "ChangeLog" element.
std::vector<u32> change_log(_XML_HANDLE *doc, _XML_NODE *section) {
  std::vector<u32> text;
  _XML_NODE *log = named_child(doc, section, L"ChangeLog");
  if (!log) return text;
  u64 it = 0;
  while (_XML_NODE *line = XML_NextChildElement(log, &it)) {
    // Matches on part of the name, so numbered lines such as ChangeLog_Line0 and ChangeLog_Line1
    // both count. They are joined in document order; the number is not looked at.
    if (attribute(doc, line, L"NAME").find(L"ChangeLog_Line") == std::wstring::npos) continue;
    for (const wchar_t c : attribute(doc, line, L"VALUE")) text.push_back(static_cast<u32>(c));
    text.push_back(L'\n');
  }
  // A ChangeLog element without lines still yields this single 0, so the caller sees a log that is
  // present but empty.
  text.push_back(0);
  return text;
}

// The request record as the service's document text.
int request_document(const version_request &request, std::string *text) {
  Document d;
  if (!d.doc) return VERSION_CHECK_NO_MEMORY;
  _XML_NODE *root = XML_CreateRootElement(d.doc, L"VERSIONSERVICE");
  if (!root || !XML_SaveStructure(kRequestDesc, &request, nullptr, d.doc, nullptr, 1))
    return VERSION_CHECK_FAILED;
  size_t length = 0;
  // Without a buffer the call is expected to answer 2 and set the length; the second call, with
  // the buffer, must answer 0.
  if (XML_SerializeElement(d.doc, root, nullptr, &length) != 2 || length == 0)
    return VERSION_CHECK_FAILED;
  std::unique_ptr<char[]> out(new (std::nothrow) char[length]);
  if (!out) return VERSION_CHECK_NO_MEMORY;
  if (XML_SerializeElement(d.doc, root, out.get(), &length) != 0) return VERSION_CHECK_FAILED;
  // Stops at the closing 0 so that it isn't posted with the body.
  text->assign(out.get(), strnlen(out.get(), length));
  return 0;
}

// A reply text without control characters; line feeds too unless kept.
char *clean_copy(const char *text, size_t limit, bool keep_line_feeds) {
  std::string out;
  for (size_t i = 0; i < limit && text[i]; ++i) {
    // The unsigned value matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
    // dropped as control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && !(keep_line_feeds && c == '\n')) || c == 0x7F) continue;
    out += static_cast<char>(c);
  }
  return strdup(out.c_str());
}

}  // namespace

u32 version_to_u32(const char *text) {
  if (!text) return 0;
  unsigned char a = 0, b = 0, c = 0, d = 0;
  const int n = sscanf(text, "%hhu.%hhu.%hhu.%hhu", &a, &b, &c, &d);
  if (n < 3) return 0;
  if (n == 3) d = 0;
  return static_cast<u32>(a) << 24 | static_cast<u32>(b) << 16 | static_cast<u32>(c) << 8 | d;
}

int version_compare(const char *a, const char *b) {
  int x[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
  if (!a || !b || sscanf(a, "%d.%d.%d.%d", &x[0], &x[1], &x[2], &x[3]) < 3 ||
      sscanf(b, "%d.%d.%d.%d", &y[0], &y[1], &y[2], &y[3]) < 3)
    return 0;
  for (int i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] - y[i];
  return 0;
}

int version_reply_read(const char *text, size_t text_length, u32 flags, void *reply,
                       u32 *length) {
  auto *bytes = static_cast<u8 *>(reply);
  // The size word set by the caller picks the layout, so it must be in place before the call; it
  // is written back unchanged.
  const u32 form = read_u32(bytes);
  const bool earlier = form == kEarlierReplyForm;
  const u32 fixed = earlier ? sizeof(version_reply) - 4 : sizeof(version_reply);
  Document d;
  if (!d.doc) return VERSION_CHECK_NO_MEMORY;
  if (XML_ParseBufferEx(d.doc, text, text_length, 1) != 0) return VERSION_CHECK_FAILED;
  version_reply record{};
  record.size = form;
  if (!XML_LoadStructure(earlier ? kEarlierReplyDesc : kReplyDesc, &record, nullptr, d.doc,
                         nullptr))
    return VERSION_CHECK_FAILED;
  record.changelog_offset = 0;
  record.language_count = 0;
  _XML_NODE *section = XML_FindElementByPath(d.doc, nullptr, L"SECTION\\VERSIONREPLY",
                                             XML_PATH_FIND);
  std::vector<version_language> entries;
  if ((flags & kAskLanguages) && section) entries = language_entries(d.doc, section);
  std::vector<u32> log;
  if ((flags & kAskChangeLog) && section) log = change_log(d.doc, section);
  // Counted in 64 bits so that a large answer can't wrap around before the comparison with
  // *length.
  const u64 entries_end = fixed + sizeof(version_language) * entries.size();
  u64 needed = entries_end;
  u64 log_offset = 0;
  if (flags & kAskChangeLog) {
    // At least one entry slot is kept before the log, so it never starts inside the reply form:
    // 832 + 328 = 1160 without entries, 832 + 2 * 328 = 1488 with two.
    log_offset = fixed + sizeof(version_language) * (entries.empty() ? 1 : entries.size());
    if (!log.empty()) needed = log_offset + log.size() * sizeof(u32);
  }
  // Nothing has been written to reply yet. The caller gets the needed size and can try again with
  // a larger record.
  if (needed > *length || needed > UINT32_MAX) {
    *length = needed > UINT32_MAX ? UINT32_MAX : static_cast<u32>(needed);
    return VERSION_CHECK_TOO_SMALL;
  }
  record.language_count = static_cast<u32>(entries.size());
  record.changelog_offset = log.empty() ? 0 : static_cast<u32>(log_offset);
  // For the earlier form this copies 828 bytes and so leaves out Error, whose place the first
  // language entry takes.
  memcpy(bytes, &record, fixed);
  if (!entries.empty())
    memcpy(bytes + fixed, entries.data(), sizeof(version_language) * entries.size());
  if (!log.empty()) memcpy(bytes + log_offset, log.data(), log.size() * sizeof(u32));
  *length = static_cast<u32>(needed);
  return 0;
}

int version_service_exchange(const version_request *request,
                             const VersionProxyCredentials *credentials, void *reply,
                             u32 *length, int timeout_s) {
  if (!request || !reply || !length || timeout_s == 0) return VERSION_CHECK_BAD_ARGUMENT;
  const u32 form = read_u32(reply);
  // Checking the request size here bounds the memcpy below to one of the four known forms, 992
  // bytes at most.
  if (*length < form || !request_form(request->size) ||
      (form != kReplyForm && form != kEarlierReplyForm))
    return VERSION_CHECK_BAD_ARGUMENT;
  // Zeroed first, so the fields a shorter form lacks read as empty and 0 in the steps that follow.
  version_request copy{};
  memcpy(&copy, request, request->size);
  std::string document;
  if (const int rc = request_document(copy, &document)) return rc;

  // Needs the full form with both host and path. If either is empty, host, port and path all fall
  // back to the defaults together.
  const bool own_target = copy.size == sizeof copy && copy.server_host[0] && copy.server_path[0];
  const bool proxied = copy.size >= offsetof(version_request, OsBuild) && copy.proxy_server[0];
  const http_server_info server{own_target ? copy.server_host : version_service_host,
                                own_target ? copy.server_port : version_service_port,
                                own_target ? copy.server_path : kServicePath,
                                proxied ? copy.proxy_server : nullptr,
                                proxied ? copy.proxy_port : 0,
                                0,
                                0};
  const http_credentials cred{nullptr, nullptr, credentials ? credentials->user : nullptr,
                              credentials ? credentials->password : nullptr};
  size_t capacity = kFirstResponse;
  std::vector<char> response;
  for (int attempt = 0;; ++attempt) {
    response.assign(capacity, '\0');
    http_body_info body{document.size(), document.data(), nullptr, nullptr, capacity,
                        response.data()};
    const int rc = http_request_perform(HTTP_OP_POST, &server, &cred, &body, nullptr, timeout_s,
                                        nullptr, nullptr);
    if (rc != 0) return rc;
    // An answer that exactly fills the buffer may have been cut, so only a smaller one counts as
    // complete. Otherwise the whole post is sent again.
    if (body.receive_size < capacity) {
      response.resize(body.receive_size);
      break;
    }
    if (attempt == kLargerResponses) return VERSION_CHECK_FAILED;
    capacity *= 4;
  }
  return version_reply_read(response.data(), response.size(), copy.Flags, reply, length);
}

int version_check_request(version_check_result **out, const ProxyInfo *proxy) {
  if (!zorvs_itype) return VERSION_CHECK_FAILED;
  version_request request{};
  // Declares the full form while server_host stays empty, so the exchange goes to the default
  // service.
  request.size = sizeof request;
  const char *product_type = zorvs_itype->version_check_product_type;
  put_cut(request.ProductType, product_type ? product_type : "");
  put_cut(request.Version, product_version_get());
  const language_row *language = current_language_entry();
  request.Language = language ? LangGetLcid(language) : 0;
  put_cut(request.Platform, platform_name_for_code(zorvs_itype->product_code));
  request.Flags = kDaemonFlags;
  VersionProxyCredentials credentials{nullptr, nullptr};
  if (proxy && proxy->use) {
    put_cut(request.proxy_server, proxy->address);
    request.proxy_port = proxy->port;
    credentials = {proxy->username, proxy->password};
  }
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kReplyBuffer]());
  if (!buffer) return VERSION_CHECK_NO_MEMORY;
  write_u32(buffer.get(), kReplyForm);
  // In: the buffer's size. Out: the bytes used, which bound the change log read further down.
  u32 length = kReplyBuffer;
  const int rc = version_service_exchange(&request, &credentials, buffer.get(), &length,
                                          kTimeoutSeconds);
  if (rc != 0) return rc;
  version_reply reply;
  memcpy(&reply, buffer.get(), sizeof reply);
  reply.Version[sizeof reply.Version - 1] = 0;
  reply.DwnlLink[sizeof reply.DwnlLink - 1] = 0;
  // A document without a version loads as an empty text; that counts as a failed check, not as
  // "nothing newer".
  if (!reply.Version[0]) return VERSION_CHECK_FAILED;
  // Zeroed, so version_check_result_free can take a partly filled result on the failure path
  // below.
  auto *result = static_cast<version_check_result *>(calloc(1, sizeof(version_check_result)));
  if (!result) return VERSION_CHECK_NO_MEMORY;
  // Text with fewer than three numbers packs to 0, so an unreadable version from the service is
  // never newer.
  result->newer = version_to_u32(product_version_get()) < version_to_u32(reply.Version) ? 1 : 0;
  result->version = clean_copy(reply.Version, sizeof reply.Version, false);
  result->download_link = clean_copy(reply.DwnlLink, sizeof reply.DwnlLink, false);
  char size_text[kSizeText];
  snprintf(size_text, sizeof size_text, "%u", reply.Size);
  result->size_text = strdup(size_text);
  // An offset of 0 means no log. Otherwise the characters run to the closing 0 or the end of the
  // used bytes.
  if (reply.changelog_offset && reply.changelog_offset < length) {
    const size_t characters = (length - reply.changelog_offset) / sizeof(u32);
    std::wstring log;
    for (size_t i = 0; i < characters; ++i) {
      const u32 c = read_u32(buffer.get() + reply.changelog_offset + i * sizeof(u32));
      if (c == 0) break;
      log.push_back(static_cast<wchar_t>(c));
    }
    if (!log.empty()) {
      const std::string utf8 = narrow(log);
      result->changelog = clean_copy(utf8.c_str(), utf8.size(), true);
    }
  }
  // The change log isn't tested here: null is a valid value for it, so a failed copy looks like a
  // reply without one.
  if (!result->version || !result->download_link || !result->size_text) {
    version_check_result_free(result);
    return VERSION_CHECK_NO_MEMORY;
  }
  // *out is set only on success; on an error the caller's pointer keeps its value.
  if (out)
    *out = result;
  else
    version_check_result_free(result);
  return 0;
}

void version_check_result_free(version_check_result *result) {
  if (!result) return;
  free(result->version);
  free(result->download_link);
  free(result->size_text);
  free(result->changelog);
  free(result);
}
