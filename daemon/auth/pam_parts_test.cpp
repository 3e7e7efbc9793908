// The parts of PAM authentication that need no PAM: result codes, the
// conversation, and the template check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/auth/pam_conversation.h"
#include "daemon/auth/pam_result_event.h"
#include "daemon/auth/pam_template.h"

namespace {

// Checks the pieces around PAM as plain functions, without loading libpam. The result codes are
// compared with a full table and with values outside it. The conversation is driven through a
// helper that builds the messages, calls it as PAM would and gathers the outcome, including
// whether the response pointer was written. The template check is given short texts that do or do
// not qualify.
TEST(PamResultEvent, EveryResultHasItsCode) {
  const u32 want[] = {
      0x14100000, 0x1510012B, 0x1510012C, 0x1510012D, 0x1510012E, 0x1510012F, 0x1510004C,
      0x15100132, 0x15100134, 0x15100135, 0x15100106, 0x15100131, 0x15100133, 0x15100139,
      0x1510013B, 0x15100136, 0x15100137, 0x15100138, 0x1510013F, 0x15100130, 0x1510013C,
      0x1510013D, 0x1510013E, 0x15100144, 0x14100010, 0x15100140, 0x15100141, 0x1510013A,
      0x15100142};
  for (int result = 0; result <= 28; ++result)
    EXPECT_EQ(pam_result_event_id(result), want[result]) << result;
  for (int result : {-1, 29, 30, 1000, 0x7FFFFFFF})
    EXPECT_EQ(pam_result_event_id(result), 0x14100001u) << result;
}

struct Conversation {
  int result;
  std::vector<std::string> answers;  // "(none)" for an empty answer
  bool responses_set;
};

Conversation converse(const std::vector<int> &styles, const char *user, const char *password) {
  std::vector<PamMessage> messages;
  for (int style : styles) messages.push_back({style, "text"});
  std::vector<const PamMessage *> pointers;
  // Pointers are taken only once the vector has stopped growing, since growth would move the
  // messages.
  for (const PamMessage &m : messages) pointers.push_back(&m);
  PamCredentials credentials{user, password};
  // This address is only compared, never read through; it tells a response pointer left alone from
  // one set to null.
  auto *sentinel = reinterpret_cast<PamResponse *>(&credentials);
  PamResponse *responses = sentinel;
  // Braced initialisers are evaluated from left to right, so the comparison with the sentinel sees
  // what the call has written.
  Conversation out{pam_conversation(static_cast<int>(pointers.size()), pointers.data(),
                                    &responses, &credentials),
                   {},
                   responses != sentinel};
  if (out.result == PAM_RESULT_SUCCESS) {
    // The helper takes PAM's part here and frees each answer, then the array.
    for (size_t i = 0; i < styles.size(); ++i) {
      out.answers.push_back(responses[i].resp ? responses[i].resp : "(none)");
      free(responses[i].resp);
    }
    // A failing call may leave the pointer alone or set it to null, but must not hand out an
    // array.
    free(responses);
  } else if (out.responses_set) {
    EXPECT_EQ(responses, nullptr);
  }
  return out;
}

// In the row with styles 1 and 2 and no user, the password has already been copied when the second
// prompt fails, so that copy must be dropped. Counts 32 and 33 sit on either side of the limit.
TEST(PamConversation, PromptsGetNameOrPassword) {
  const struct {
    std::vector<int> styles;
    const char *user;
    const char *password;
    int result;
    std::vector<std::string> answers;
  } rows[] = {
      {{1}, "ann", "secret", 0, {"secret"}},
      {{2, 1, 3, 4}, "ann", "secret", 0, {"ann", "secret", "(none)", "(none)"}},
      {{4, 3}, nullptr, nullptr, 0, {"(none)", "(none)"}},
      {std::vector<int>(32, 1), "ann", "pw", 0, std::vector<std::string>(32, "pw")},
      // An unanswerable prompt, an unknown style, a count out of range.
      {{1}, "ann", nullptr, 19, {}},
      {{1, 2}, nullptr, "secret", 19, {}},
      {{1, 5}, "ann", "secret", 19, {}},
      {{0}, "ann", "secret", 19, {}},
      {std::vector<int>(33, 1), "ann", "pw", 19, {}},
      {{}, "ann", "pw", 19, {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << row.styles.size() << " messages");
    const Conversation got = converse(row.styles, row.user, row.password);
    EXPECT_EQ(got.result, row.result);
    EXPECT_EQ(got.answers, row.answers);
  }
}

TEST(PamConversation, OutOfRangeCountsLeaveTheResponsesAlone) {
  EXPECT_FALSE(converse(std::vector<int>(33, 1), "a", "b").responses_set);
  EXPECT_FALSE(converse({}, "a", "b").responses_set);
}

// One qualifying line among others is enough. Tabs between the words, another letter case, a
// bracketed control or a module given by path disqualify a line.
TEST(PamTemplate, QualifyingLines) {
  const struct {
    const char *text;
    bool qualifies;
  } rows[] = {
      {"auth required pam_unix.so\n", true},
      {"auth    sufficient   pam_unix.so nullok try_first_pass\n", true},
      {"  auth required pam_opendirectory.so", true},
      {"auth\trequired\tpam_unix.so\n", false},
      {"auth required\n", false},
      {"auth required\nauth required pam_unix.so", true},
      {"#auth required pam_unix.so\n", false},
      {"account required pam_unix.so\n", false},
      {"auth [success=1 default=ignore] pam_unix.so nullok\n", false},
      {"auth include common-auth\r\n\r\n\nauth required pam_unix.so\r\n", true},
      {"auth requisite pam_unix.so\n", false},
      {"auth required pam_unix.so\tnullok\n", false},
      {"auth required /lib/security/pam_unix.so\n", false},
      {"AUTH required pam_unix.so\n", false},
      {"", false},
  };
  for (const auto &row : rows)
    EXPECT_EQ(pam_template_qualifies(row.text, strlen(row.text)), row.qualifies) << row.text;
  // A NUL or the given length ends the text.
  EXPECT_FALSE(pam_template_qualifies("auth\0 required pam_unix.so", 26));
  // Ten characters reach only "auth requi", so the module name lies beyond the given length.
  EXPECT_FALSE(pam_template_qualifies("auth required pam_unix.so", 10));
}

}  // namespace
