// Test-only PAM module. Arguments of an "auth" line:
//   styles=1,2,...  message styles of one conversation call (default 1)
//   repeat=N        the styles repeated N times
//   user=TEXT       what every echo-on prompt must be answered with
//   password=TEXT   what every echo-off prompt must be answered with
//   result=N        the result when the conversation went as expected
//   record=PATH     appends one line per call: the conversation's result,
//                   how many answers came, the echo-on answers, and
//                   whether the echo-off answers were the expected ones
// An "account" line returns its result=N (default 0).
#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  std::vector<int> styles{PAM_PROMPT_ECHO_OFF};
  int repeat = 1;
  const char *user = nullptr;
  const char *password = nullptr;
  int result = PAM_SUCCESS;
  const char *record = nullptr;
};

Options parse(int argc, const char **argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    const char *a = argv[i];
    if (strncmp(a, "styles=", 7) == 0) {
      o.styles.clear();
      for (const char *p = a + 7; *p;) {
        char *end = nullptr;
        o.styles.push_back(static_cast<int>(strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) break;
      }
    } else if (strncmp(a, "repeat=", 7) == 0) {
      o.repeat = atoi(a + 7);
    } else if (strncmp(a, "user=", 5) == 0) {
      o.user = a + 5;
    } else if (strncmp(a, "password=", 9) == 0) {
      o.password = a + 9;
    } else if (strncmp(a, "result=", 7) == 0) {
      o.result = atoi(a + 7);
    } else if (strncmp(a, "record=", 7) == 0) {
      o.record = a + 7;
    }
  }
  return o;
}

}  // namespace

extern "C" int pam_sm_authenticate(pam_handle_t *pamh, int, int argc, const char **argv) {
  const Options o = parse(argc, argv);
  const void *item = nullptr;
  if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || !item) return PAM_CONV_ERR;
  const auto *conv = static_cast<const pam_conv *>(item);
  std::vector<pam_message> messages;
  for (int r = 0; r < o.repeat; ++r)
    for (int style : o.styles) messages.push_back({style, style == 1 ? "Password: " : "Login: "});
  std::vector<const pam_message *> pointers;
  for (const pam_message &m : messages) pointers.push_back(&m);
  pam_response *responses = nullptr;
  const int rc = conv->conv(static_cast<int>(pointers.size()), pointers.data(), &responses,
                            conv->appdata_ptr);
  int answered = 0;
  bool as_expected = rc == PAM_SUCCESS;
  std::string names;
  std::string passwords = "none";
  for (size_t i = 0; responses && i < messages.size(); ++i) {
    char *answer = responses[i].resp;
    if (answer) ++answered;
    if (messages[i].msg_style == PAM_PROMPT_ECHO_ON) {
      names += std::string(" ") + (answer ? answer : "(none)");
      if (!answer || (o.user && strcmp(answer, o.user) != 0)) as_expected = false;
    } else if (messages[i].msg_style == PAM_PROMPT_ECHO_OFF) {
      const bool right = answer && o.password && strcmp(answer, o.password) == 0;
      if (!right) as_expected = false;
      if (passwords != "wrong") passwords = right ? "right" : "wrong";
    }
    free(answer);
  }
  free(responses);
  if (o.record) {
    FILE *f = fopen(o.record, "a");
    if (f) {
      fprintf(f, "conv=%d answers=%d names=%s password=%s\n", rc, answered, names.c_str(),
              passwords.c_str());
      fclose(f);
    }
  }
  if (rc != PAM_SUCCESS) return rc;
  return as_expected ? o.result : PAM_AUTH_ERR;
}

extern "C" int pam_sm_setcred(pam_handle_t *, int, int, const char **) { return PAM_SUCCESS; }

extern "C" int pam_sm_acct_mgmt(pam_handle_t *, int, int argc, const char **argv) {
  return parse(argc, argv).result;
}
