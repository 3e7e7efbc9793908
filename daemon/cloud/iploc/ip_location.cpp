// locate_ip_country: builds the request document, runs the HTTP exchange
// and reads the country code from the reply.
#include "daemon/cloud/iploc/ip_location.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/str.h"
#include "transport/http/http.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_document.h"
#include "transport/xml/xml_structure.h"

namespace {

constexpr size_t REQUEST_CAPACITY = 284;
constexpr u32 REPLY_CAPACITY = 403;
constexpr int TIMEOUT_SECONDS = 60;
constexpr u32 DEFAULT_PORT = 80;
constexpr char DEFAULT_PATH[] = "/ip_locate_iso2";
constexpr size_t TEXT_FIELD = 256;

struct Reply {
  char ip[40];
  char country[8];
  u32 error;
};

const _XML_STRUCT_DESC REQUEST_TABLE[] = {
    {XML_DESC_PATH, nullptr, 0, 0, 0, L"SECTION;ID=#02000304\\IPLOCREQUEST", 0},
    {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
};

const _XML_STRUCT_DESC REPLY_TABLE[] = {
    {XML_DESC_PATH, nullptr, 0, 0, 0, L"SECTION;ID=#02000304\\IPLOCRESPONSE", 0},
    {XML_DESC_STRING, nullptr, offsetof(Reply, ip), sizeof(Reply::ip),
     reinterpret_cast<uintptr_t>(""), "IP", 0},
    {XML_DESC_STRING, nullptr, offsetof(Reply, country), sizeof(Reply::country),
     reinterpret_cast<uintptr_t>("OTHER"), "COUNTRY", 0},
    {XML_DESC_DWORD, nullptr, offsetof(Reply, error), 0, 0, "ERROR", 0},
    {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
};

// A terminated copy of a fixed text field of the caller's record, wiped
// when it goes (the proxy password passes through one).
struct FieldCopy {
  char text[TEXT_FIELD];
  explicit FieldCopy(const char (&field)[TEXT_FIELD]) { StrCopyN(text, sizeof text, field, TEXT_FIELD); }
  ~FieldCopy() { explicit_bzero(text, sizeof text); }
  FieldCopy(const FieldCopy &) = delete;
  FieldCopy &operator=(const FieldCopy &) = delete;
};

// Serialises the request document into request (REQUEST_CAPACITY bytes).
int build_request(char *request) {
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) return IPLOC_XML;
  int result = IPLOC_XML;
  _XML_NODE *root = XML_CreateRootElement(doc, L"IPLOC");
  const char unused = 0;
  size_t length = REQUEST_CAPACITY;
  if (root && XML_SaveStructure(REQUEST_TABLE, &unused, nullptr, doc, root, 1) &&
      XML_SerializeElement(doc, root, request, &length) == 0 && length <= REQUEST_CAPACITY) {
    result = IPLOC_OK;
  }
  XML_CloseDocument(doc);
  return result;
}

bool printable(const char *text) {
  for (; *text; text++) {
    if (*text < 0x21 || *text > 0x7e) return false;
  }
  return true;
}

}  // namespace

int ip_location_read_reply(const char *reply, u32 length, char *code_out, u32 code_size) {
  Reply record;
  memset(&record, 0, sizeof record);
  if (!XML_LoadStructureFromText(REPLY_TABLE, &record, nullptr, reply, length)) return IPLOC_XML;
  if (record.error != 0) return IPLOC_SERVICE_ERROR;
  record.country[sizeof record.country - 1] = '\0';
  // The daemon hands the code to its clients: no control bytes from the
  // network may reach a console.
  if (!printable(record.country)) return IPLOC_XML;
  if (strlen(record.country) >= code_size) return IPLOC_TOO_SMALL;
  StrCopy(code_out, code_size, record.country);
  return IPLOC_OK;
}

int locate_ip_country(const ip_location_server *server, char *code_out, u32 code_size) {
  FieldCopy host(server->host), path(server->path), proxy_host(server->proxy_host);
  FieldCopy proxy_user(server->proxy_user), proxy_password(server->proxy_password);
  const bool own_endpoint = strnlen(server->host, TEXT_FIELD) >= 1 &&
                            strnlen(server->host, TEXT_FIELD) <= TEXT_FIELD - 1;
  http_server_info info{};
  info.host = own_endpoint ? host.text : TROV_IPLOC_DEFAULT_HOST;
  info.port = own_endpoint ? server->port : DEFAULT_PORT;
  info.path = own_endpoint ? path.text : DEFAULT_PATH;
  info.proxy_host = proxy_host.text;
  info.proxy_port = server->proxy_port;
  http_credentials credentials{};
  credentials.proxy_user = proxy_user.text;
  credentials.proxy_password = proxy_password.text;

  char *request = static_cast<char *>(calloc(1, REQUEST_CAPACITY));
  char *reply = static_cast<char *>(calloc(1, REPLY_CAPACITY));
  int result = request && reply ? IPLOC_OK : IPLOC_NO_MEMORY;
  if (result == IPLOC_OK) result = build_request(request);
  if (result == IPLOC_OK) {
    http_body_info body{};
    body.length = strlen(request);
    body.data = request;
    body.receive_size = REPLY_CAPACITY;
    body.receive_buffer = reply;
    if (http_request_perform(HTTP_OP_POST, &info, &credentials, &body, nullptr, TIMEOUT_SECONDS,
                             nullptr, nullptr) != HTTP_OK ||
        body.receive_size == 0) {
      result = IPLOC_TRANSPORT;
    } else {
      result = ip_location_read_reply(reply, static_cast<u32>(body.receive_size), code_out,
                                      code_size);
    }
  }
  free(request);
  free(reply);
  return result;
}
