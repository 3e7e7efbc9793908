// The PAM application interface as the daemon speaks it (the Linux-PAM
// binary interface, declared here because libpam is bound at run time
// only), and the conversation that answers PAM's prompts.
#pragma once

// Result codes the daemon itself produces or tests for.
enum : int {
  PAM_RESULT_SUCCESS = 0,
  PAM_RESULT_BUF_ERR = 5,
  PAM_RESULT_CONV_ERR = 19,
};
// Message styles.
enum : int {
  PAM_STYLE_PROMPT_ECHO_OFF = 1,
  PAM_STYLE_PROMPT_ECHO_ON = 2,
  PAM_STYLE_ERROR_MSG = 3,
  PAM_STYLE_TEXT_INFO = 4,
};
// pam_authenticate's flag refusing an empty password.
constexpr int kPamDisallowNullAuthtok = 0x1;

struct PamMessage {
  int msg_style;
  const char *msg;
};
struct PamResponse {
  char *resp;
  int resp_retcode;
};
using pam_conv_fn = int (*)(int count, const PamMessage **messages, PamResponse **responses,
                            void *appdata);
struct PamConv {
  pam_conv_fn conv;
  void *appdata_ptr;
};

// What the conversation answers with: echo-on prompts get the user name,
// echo-off prompts the password.
struct PamCredentials {
  const char *user;
  const char *password;
};

// The conversation function (appdata: PamCredentials). 1 to 32 messages;
// any other count, an unknown style or a prompt without its answer gives
// PAM_RESULT_CONV_ERR and no responses. Informational texts go to the debug
// log; PAM frees the responses.
int pam_conversation(int count, const PamMessage **messages, PamResponse **responses,
                     void *appdata);
