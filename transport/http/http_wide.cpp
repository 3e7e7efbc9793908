// The wide-string forms of the request entry points: every text is turned
// into the locale's encoding before the narrow form runs.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/charset.h"
#include "transport/http/http.h"

namespace {

// A converted text; NULL stays NULL.
class Narrow {
 public:
  // Converts in two passes, first for the length and then for the text. For three single-byte
  // characters the first pass gives 3, four bytes are reserved for the terminator's sake, and the
  // resize cuts the string back to 3.
  explicit Narrow(const wchar_t *wide) : given_(wide != nullptr) {
    if (!wide) return;
    size_t size = WcsToStr(wide, nullptr, 0) + 1;
    text_.assign(size, '\0');
    WcsToStr(wide, &text_[0], size);
    text_.resize(strlen(text_.c_str()));
  }
  // An empty wide text gives "" and a missing one gives NULL, so the narrow call can still tell
  // them apart.
  const char *get() const { return given_ ? text_.c_str() : nullptr; }

 private:
  bool given_;
  std::string text_;
};

// info points into the strings of this same object, so it is valid only while the object lives,
// and a copy's info would still point at the original's strings.
struct NarrowServer {
  explicit NarrowServer(const http_server_info_wide *wide)
      : host(wide->host), path(wide->path), proxy_host(wide->proxy_host) {
    info = {host.get(), wide->port, path.get(), proxy_host.get(), wide->proxy_port,
            wide->use_tls, wide->try_each_address};
  }
  Narrow host, path, proxy_host;
  http_server_info info;
};

// A missing wide struct gives four NULL texts; the entry points then pass NULL instead of info.
struct NarrowCredentials {
  explicit NarrowCredentials(const http_credentials_wide *wide)
      : user(wide ? wide->user : nullptr),
        password(wide ? wide->password : nullptr),
        proxy_user(wide ? wide->proxy_user : nullptr),
        proxy_password(wide ? wide->proxy_password : nullptr) {
    info = {user.get(), password.get(), proxy_user.get(), proxy_password.get()};
  }
  // Runs before the members are destroyed, while their buffers are still valid.
  ~NarrowCredentials() {
    for (Narrow *secret : {&user, &password, &proxy_user, &proxy_password}) {
      // Through a volatile pointer the compiler must keep these writes, although the memory is
      // about to be released.
      volatile char *p = const_cast<char *>(secret->get());
      for (size_t i = 0; p && p[i]; ++i) p[i] = 0;
    }
  }
  Narrow user, password, proxy_user, proxy_password;
  http_credentials info;
};

// Only the query and content type are converted; the data and the receive buffer are passed on as
// raw bytes.
struct NarrowBody {
  explicit NarrowBody(const http_body_info_wide *wide)
      : query(wide->query), content_type(wide->content_type) {
    info = {wide->length, wide->data, query.get(), content_type.get(), wide->receive_size,
            wide->receive_buffer};
  }
  Narrow query, content_type;
  http_body_info info;
};

}  // namespace

int http_request_perform_wide(int op, const http_server_info_wide *server,
                              const http_credentials_wide *cred, http_body_info_wide *body,
                              const wchar_t *extra_headers, int timeout_s,
                              const http_client_certificate *cert,
                              const http_verify_callback *verify) {
  // Must come first, because the server and body converters dereference their argument, while the
  // one for credentials accepts NULL.
  if (!server || !body) return HTTP_INVALID;
  NarrowServer narrow_server(server);
  NarrowCredentials narrow_cred(cred);
  NarrowBody narrow_body(body);
  Narrow extra(extra_headers);
  int result = http_request_perform(op, &narrow_server.info, cred ? &narrow_cred.info : nullptr,
                                    &narrow_body.info, extra.get(), timeout_s, cert, verify);
  // The narrow call updated its own copy of the struct, so the received size is carried back,
  // whatever the result.
  body->receive_size = narrow_body.info.receive_size;
  return result;
}

// The converted texts are destroyed on return, the credentials after being overwritten, so the
// opened request must not keep pointers to them.
int http_request_open_wide(int op, const http_server_info_wide *server,
                           const http_credentials_wide *cred, const http_body_info_wide *body,
                           http_request **out, const wchar_t *extra_headers, int timeout_s,
                           const http_client_certificate *cert,
                           const http_verify_callback *verify) {
  if (!server || !body) return HTTP_INVALID;
  NarrowServer narrow_server(server);
  NarrowCredentials narrow_cred(cred);
  NarrowBody narrow_body(body);
  Narrow extra(extra_headers);
  return http_request_open(op, &narrow_server.info, cred ? &narrow_cred.info : nullptr,
                           &narrow_body.info, out, extra.get(), timeout_s, cert, verify);
}

int http_request_get_content_type_wide(http_request *req, wchar_t **out) {
  char *narrow = nullptr;
  // A NULL out is passed on as NULL, so the narrow function decides the result for that case.
  int result = http_request_get_content_type(req, out ? &narrow : nullptr);
  if (result != HTTP_OK || !out) return result;
  size_t count = StrToWcs(narrow, nullptr, 0);
  // The text cannot be converted; *out is left as it was.
  if (count == static_cast<size_t>(-1)) {
    free(narrow);
    return HTTP_INVALID;
  }
  *out = static_cast<wchar_t *>(malloc((count + 1) * sizeof(wchar_t)));
  // For "text/html" the count is 9 and ten wide characters were allocated, the last for the
  // terminator. The caller frees *out.
  if (*out) StrToWcs(narrow, *out, count + 1);
  free(narrow);
  return *out ? HTTP_OK : HTTP_NO_MEMORY;
}
