// Answers PAM's prompts from the credentials of one check.
#include "daemon/auth/pam_conversation.h"

#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"

namespace {

// Answers a batch of PAM messages as a whole: either each prompt gets its own copy of the user
// name or password, or the call fails and hands out nothing. The array is filled in message order
// and passes to PAM on success. On a failure midway the copies made so far are overwritten and
// freed.
constexpr int kMaxMessages = 32;

void free_responses(PamResponse *responses, int count) {
  // The array came zeroed from calloc, so entries not yet reached are null and skipped.
  for (int i = 0; i < count; ++i) {
    if (responses[i].resp) {
      explicit_bzero(responses[i].resp, strlen(responses[i].resp));
      free(responses[i].resp);
    }
  }
  free(responses);
}

}  // namespace

int pam_conversation(int count, const PamMessage **messages, PamResponse **responses,
                     void *appdata) {
  if (count < 1 || count > kMaxMessages || !messages || !responses) return PAM_RESULT_CONV_ERR;
  auto *answers = static_cast<PamResponse *>(calloc(static_cast<size_t>(count),
                                                    sizeof(PamResponse)));
  if (!answers) return PAM_RESULT_BUF_ERR;
  const auto *credentials = static_cast<const PamCredentials *>(appdata);
  for (int i = 0; i < count; ++i) {
    const PamMessage *message = messages[i];
    // A null message gets style 0, which no branch accepts, and so ends as a conversation error.
    const int style = message ? message->msg_style : 0;
    const char *answer = nullptr;
    if (style == PAM_STYLE_PROMPT_ECHO_OFF || style == PAM_STYLE_PROMPT_ECHO_ON) {
      answer = !credentials                          ? nullptr
               : style == PAM_STYLE_PROMPT_ECHO_OFF ? credentials->password
                                                    : credentials->user;
      if (answer) answers[i].resp = strdup(answer);
      if (!answers[i].resp) {
        free_responses(answers, count);
        *responses = nullptr;
        // An answer that exists but could not be copied means short memory; a missing one is a
        // conversation error.
        return answer ? PAM_RESULT_BUF_ERR : PAM_RESULT_CONV_ERR;
      }
    } else if (style == PAM_STYLE_ERROR_MSG || style == PAM_STYLE_TEXT_INFO) {
      if (message->msg)
        event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "%s", message->msg);
    } else {
      free_responses(answers, count);
      *responses = nullptr;
      return PAM_RESULT_CONV_ERR;
    }
  }
  *responses = answers;
  return PAM_RESULT_SUCCESS;
}
