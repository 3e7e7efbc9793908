// The challenge-response login against a test serving side over 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/remote/session_login_stub.h"

using session_test::LOGIN_ANSWER;
using session_test::LOGIN_CHALLENGE;
using session_test::LoginState;
using session_test::ServedPair;
using session_test::TestContext;

namespace {

enum : u16 { ECHO = 1 };

// Handler has a fixed signature without a place for the login state, so the fixture publishes its
// own state through this pointer.
LoginState *loginState;

// Runs on the serving thread. ServeLogin sees each command first, and its -100 means that the
// command is not part of the login; then only ECHO is left, and anything else gets status 9.
int Handler(u16 command, const u8 *data, u32 length, u8 *reply, u32 capacity, u32 *replyLength,
            CSessionData *context) {
  // The cast holds because ServedPair passes its own TestContext to Serve.
  auto *test = static_cast<TestContext *>(context);
  int handled = ServeLogin(command, data, length, reply, capacity, replyLength, test, loginState);
  if (handled != -100) return handled;
  if (command != ECHO || length > capacity) return 9;
  memcpy(reply, data, length);
  *replyLength = length;
  return 0;
}

// Each test gets a fresh connection and login state. The serving thread already runs when the
// constructor body fills in the pointer and the accounts, but no request reaches Handler until a
// test sends one.
class SessionLoginTest : public ::testing::Test {
 protected:
  SessionLoginTest() : pair(Handler) {
    loginState = &state;
    pair.context.accounts = {{"alice", "wonder-land", SESSION_ROLE_READ_ONLY, {7, 9}},
                             {"bob", "builder", SESSION_ROLE_ADMINISTRATOR, {1, 0}}};
    // With the right password bob gets result 1 instead of 0.
    state.defaultKeyUser = "bob";
  }
  ~SessionLoginTest() override {
    // Stop joins the serving thread, which reads loginState, so it has to come before the pointer
    // is cleared.
    pair.Stop();
    loginState = nullptr;
  }

  // Sends 16 bytes, the terminator included, and expects them back unchanged. After a login this
  // shows that both ends hold the same key state.
  bool EchoWorks() {
    const char text[] = "after the login";
    char back[64] = {};
    u32 got = 0;
    return pair.client.Transact(ECHO, text, sizeof text, back, sizeof back, &got, false, false) ==
               0 &&
           got == sizeof text && memcmp(back, text, got) == 0;
  }

  LoginState state;
  ServedPair pair;
};

TEST_F(SessionLoginTest, RightPasswordSwitchesBothEndsToThePasswordKey) {
  u32 access = 0, accessId[2] = {};
  char text[16] = "unset";
  EXPECT_EQ(SessionLogin(&pair.client, LOGIN_CHALLENGE, LOGIN_ANSWER, "alice", "wonder-land",
                         false, &access, accessId, text, sizeof text),
            0);
  // Role and id words are those of alice's table entry, carried in words 4 to 6 of the reply.
  EXPECT_EQ(access, static_cast<u32>(SESSION_ROLE_READ_ONLY));
  EXPECT_EQ(accessId[0], 7u);
  EXPECT_EQ(accessId[1], 9u);
  EXPECT_STREQ(text, "Hi");
  EXPECT_TRUE(pair.client.Encrypting());
  EXPECT_TRUE(EchoWorks());
  // Serve sets loginKey to 1 for the password key and to 2 for the default key.
  EXPECT_EQ(pair.server.loginKey, 1u);
  EXPECT_EQ(pair.context.loginState, 2);
  EXPECT_EQ(pair.context.loggedIn, 1);
}

TEST_F(SessionLoginTest, WrongPasswordGetsTheServersResultAndNoSwitch) {
  // The refused reply still claims a 32-byte fixed part whose role word is zero, so access ends as
  // 0 and not as the -1 of a shorter one.
  u32 access = 0, accessId[2] = {};
  EXPECT_EQ(SessionLogin(&pair.client, LOGIN_CHALLENGE, LOGIN_ANSWER, "alice", "wonderland",
                         false, &access, accessId, nullptr, 0),
            session_test::LOGIN_REFUSED);
  EXPECT_FALSE(pair.client.Encrypting());
  EXPECT_EQ(pair.server.loginKey, 0u);
  EXPECT_EQ(pair.context.loginState, 0);
  // The reply carried no access words.
  EXPECT_EQ(access, 0u);
  // A refusal ends the login but not the connection, which goes on with its earlier key state.
  EXPECT_TRUE(EchoWorks());
  // Unknown users get the same answer.
  EXPECT_EQ(SessionLogin(&pair.client, LOGIN_CHALLENGE, LOGIN_ANSWER, "mallory", "x", false,
                         nullptr, nullptr, nullptr, 0),
            session_test::LOGIN_REFUSED);
}

TEST_F(SessionLoginTest, ResultOneFallsBackToTheDefaultKey) {
  // With alternativeResult the server's 1 becomes 3 and no key command is sent; the second login
  // passes false and does switch.
  EXPECT_EQ(SessionLogin(&pair.client, LOGIN_CHALLENGE, LOGIN_ANSWER, "bob", "builder", true,
                         nullptr, nullptr, nullptr, 0),
            3);
  EXPECT_FALSE(pair.client.Encrypting());
  EXPECT_EQ(SessionLogin(&pair.client, LOGIN_CHALLENGE, LOGIN_ANSWER, "bob", "builder", false,
                         nullptr, nullptr, nullptr, 0),
            1);
  EXPECT_TRUE(pair.client.Encrypting());
  EXPECT_TRUE(EchoWorks());
  EXPECT_EQ(pair.server.loginKey, 2u);
}

TEST_F(SessionLoginTest, DisabledDefaultKeyLeavesResultOneWithoutSwitch) {
  char saved[256];
  ASSERT_TRUE(SessionDefaultPassword(saved, sizeof saved));
  // An empty password makes SessionDefaultPassword return false, so the client's SwitchKey gives
  // up before it sends anything.
  SetSessionDefaultPassword("");
  EXPECT_EQ(SessionLogin(&pair.client, LOGIN_CHALLENGE, LOGIN_ANSWER, "bob", "builder", false,
                         nullptr, nullptr, nullptr, 0),
            1);
  EXPECT_FALSE(pair.client.Encrypting());
  EXPECT_TRUE(EchoWorks());
  // The setting is process-wide, so it is put back for the tests that follow.
  SetSessionDefaultPassword(saved);
}

TEST_F(SessionLoginTest, MissingPasswordSendsNothing) {
  EXPECT_EQ(SessionLogin(&pair.client, LOGIN_CHALLENGE, LOGIN_ANSWER, "alice", nullptr, false,
                         nullptr, nullptr, nullptr, 0),
            SESSION_ERR_ARGUMENTS);
  // The password is checked before the challenge is requested, so not a single byte leaves the
  // client.
  EXPECT_EQ(pair.client.bytesSent, 0u);
}

TEST_F(SessionLoginTest, ShortRepliesAreErrors) {
  // Both lengths are under the 16 bytes that ReadChallenge needs; 12 ends just before the id word.
  for (u32 shortReply : {4u, 12u}) {
    state.shortReply = shortReply;
    EXPECT_EQ(SessionLogin(&pair.client, LOGIN_CHALLENGE, LOGIN_ANSWER, "alice", "wonder-land",
                           false, nullptr, nullptr, nullptr, 0),
              SESSION_ERR_SHORT_REPLY);
  }
  // A challenge that arrives whole but an answer reply of one word.
  u8 challenge[2048];
  u32 id = 0, length = 0;
  state.shortReply = 0;
  ASSERT_EQ(SessionRequestChallenge(LOGIN_CHALLENGE, &pair.client, &id, "alice", challenge,
                                    sizeof challenge, &length),
            0);
  // Four bytes hold only word 0, below the 8 that SessionAnswerChallenge needs.
  state.shortReply = 4;
  // The challenge goes back without the answer computed from it, so the server refuses it and its
  // loginState stays 0.
  EXPECT_EQ(SessionAnswerChallenge(LOGIN_ANSWER, &pair.client, id, challenge, length, nullptr,
                                   nullptr, nullptr, 0),
            SESSION_ERR_SHORT_REPLY);
  EXPECT_FALSE(pair.client.Encrypting());
  EXPECT_EQ(pair.context.loginState, 0);
}

TEST_F(SessionLoginTest, ChallengeResults) {
  u8 small[8];
  u32 id = 0, length = 0;
  // The 64-byte challenge does not fit into 8 bytes, yet length and id are filled in, as the next
  // checks show.
  EXPECT_EQ(SessionRequestChallenge(LOGIN_CHALLENGE, &pair.client, &id, "", small, sizeof small,
                                    &length),
            LOGIN_CHALLENGE_TOO_LONG);
  EXPECT_EQ(length, session_test::CHALLENGE_BYTES);
  EXPECT_NE(id, 0u);
  // One byte over the limit, 2033, is turned down before a request is built.
  std::vector<u8> answer(LOGIN_MAX_ANSWER + 1);
  EXPECT_EQ(SessionAnswerChallenge(LOGIN_ANSWER, &pair.client, id, answer.data(),
                                   LOGIN_MAX_ANSWER + 1, nullptr, nullptr, nullptr, 0),
            LOGIN_ANSWER_TOO_LONG);
  // A challenge is used once: replaying the right answer fails.
  u8 challenge[2048];
  ASSERT_EQ(SessionRequestChallenge(LOGIN_CHALLENGE, &pair.client, &id, "alice", challenge,
                                    sizeof challenge, &length),
            0);
  SessionChallengeAnswer("wonder-land", challenge, length);
  // Called directly, this switches no key, so the replay below travels under the same key state as
  // the first answer.
  EXPECT_EQ(SessionAnswerChallenge(LOGIN_ANSWER, &pair.client, id, challenge, length, nullptr,
                                   nullptr, nullptr, 0),
            0);
  // The stub zeroed its challenge id on the first answer, so the same bytes no longer match.
  EXPECT_EQ(SessionAnswerChallenge(LOGIN_ANSWER, &pair.client, id, challenge, length, nullptr,
                                   nullptr, nullptr, 0),
            session_test::LOGIN_REFUSED);
}

}  // namespace
