/*
 * Checks the settings messages at byte level, in both directions. The sender tests write through
 * one end of a SyncPair, flush, and compare what the peer reads with frames built by hand; the
 * unpacker tests build messages in memory and look at the return code and the out-parameters. The
 * synchronous calls are tested by queueing the peer's reply before the call is made, so that a
 * single thread is enough. Tests that build request texts use the fixture, because the builder
 * belongs to the installed RPC object.
 */
#include "ipc/jsonrpc_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc/ipc_testing.h"
#include "ipc/jsonrpc_testing.h"
#include "schema/generated/structs.h"

using ipc_testing::EventCapture;
using ipc_testing::frame;
using ipc_testing::SyncPair;
using ipc_testing::word_at;
using jsonrpc_testing::json_text_is;

namespace {

constexpr u32 kStringList = 1645530171;

// The installed agent's builder writes the texts.
class JsonRpcMessages : public testing::Test {
 protected:
  // The senders take their builder from this object, so it must exist before the first of them
  // runs. "TROV" comes back in the texts as product and product_name.
  void SetUp() override { rpc_agent_create("TROV", IPC_COMPONENT_SCACHE, "scache"); }
  void TearDown() override { rpc_api_destroy(); }
};

// The copy is made with malloc because the subscribe and security-status unpackers free the
// message they get. After the other two unpackers the test has to free it itself.
IpcMessageHeader *message(const std::string &bytes) {
  auto *m = static_cast<IpcMessageHeader *>(malloc(bytes.size()));
  memcpy(m, bytes.data(), bytes.size());
  return m;
}

// The text at s(w7) of a frame read by the peer.
std::string text_of(const std::string &frame_bytes) {
  // Word 7 lies at byte 7 * 4 = 28. It holds an offset from the start of the frame, and 0 stands
  // for no text.
  const u32 at = word_at(frame_bytes, 28);
  return at ? std::string(frame_bytes.c_str() + at) : "<none>";
}

TEST_F(JsonRpcMessages, RequestFrameLayout) {
  SyncPair pair;
  ipc_send_jsonrpc(pair.client, 0x2000118, "scache", 9, 1, "{}");
  pair.Flush();
  // The explicit length 10 keeps the terminator inside the literal: "{}" and its zero take 3
  // bytes, "scache" and its zero take 7. The text thus starts at 32 and the name at 35.
  EXPECT_EQ(pair.PeerRead(),
            frame({0, 2048, 9, 0x2000118, 35, 0, 1, 32}, std::string("{}\0scache\0", 10)));
  ipc_send_jsonrpc(nullptr, 0, nullptr, 0, 0, "{}");  // no connection: nothing, no failure

  json_t *value = json_pack("{s:i}", "a", 1);
  ipc_send_jsonrpc_json(pair.client, 0, nullptr, 3, 2, value);
  // The count is still 1, so the sender neither took over nor kept a reference, and the test has
  // to drop its own.
  EXPECT_EQ(value->refcount, 1u);
  json_decref(value);
  ipc_send_jsonrpc_json(pair.client, 0, nullptr, 3, 2, nullptr);
  pair.Flush();
  const std::string both = pair.PeerRead();
  // Both frames arrive in one read. Word 0 is the frame's size, which tells where the first ends
  // and the second begins.
  const std::string first = both.substr(0, word_at(both, 0));
  EXPECT_EQ(text_of(first), R"({"a": 1})");
  EXPECT_EQ(both.substr(first.size()), frame({0, 2048, 3, 0, 0, 0, 2, 0}));
}

TEST_F(JsonRpcMessages, BuilderSendersPutTheCookieIntoTheText) {
  SyncPair pair;
  const char *const paths[] = {"plugins.scache", nullptr};
  RpcTypedValue v;
  char *items[] = {const_cast<char *>("x")};
  StringList list{items, 1};
  rpc_typed_value_init(&v, "l", kStringList, &list);
  const RpcTypedValue *const array[] = {&v, nullptr};
  // The senders run while this array is being initialised, and a braced list is evaluated from
  // left to right, so the frames reach the peer in the order of the rows. A transaction id of 0 is
  // left out of the text, while 4 and 6 appear. The set that takes a ready JSON object carries no
  // version or product members, unlike the sets with typed values.
  struct Case {
    int sent;
    u32 access_class;
    const char *want;
  } cases[] = {
      {ipc_send_screen_values_get(pair.client, 0, nullptr, 7, 0, paths), 0,
       R"({"method": "_CE.rpc_api.screen_values_get", "id": 7, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "product_name": "TROV", "with_arrays": true,
           "paths": ["plugins.scache"]}})"},
      {ipc_send_screen_values_get_paths(pair.client, 0, nullptr, 8, 4, "a", "b", nullptr), 0,
       R"({"method": "_CE.rpc_api.screen_values_get", "id": 8, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "product_name": "TROV", "with_arrays": true,
           "transaction_id": 4, "paths": ["a", "b"]}})"},
      {ipc_send_value_flags_get(pair.client, 0, nullptr, 2, 0, json_pack("{s:[s]}", "a", "f")), 1,
       R"({"method": "_CE.rpc_api.value_flags_get", "id": 2, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "paths": {"a": ["f"]}}})"},
      {ipc_send_screen_values_set(pair.client, 0, nullptr, 3, 6, json_pack("{s:i}", "a", 1)), 2,
       R"({"method": "_CE.rpc_api.screen_values_set", "id": 3,
           "params": {"transaction_id": 6, "values": {"a": 1}}})"},
      {ipc_send_screen_values_set_values(pair.client, 0, nullptr, 4, 0, &v), 2,
       R"({"method": "_CE.rpc_api.screen_values_set", "id": 4, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "product_name": "TROV", "with_arrays": true,
           "values": {"l": ["x"]}}})"},
      {ipc_send_screen_values_set_array(pair.client, 0, nullptr, 5, 0, array), 2,
       R"({"method": "_CE.rpc_api.screen_values_set", "id": 5, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "product_name": "TROV", "with_arrays": true,
           "values": {"l": ["x"]}}})"},
      {ipc_send_screen_values_set_todefault(pair.client, 0, nullptr, 6, 0, paths), 3,
       R"({"method": "_CE.rpc_api.screen_values_set_todefault", "id": 6, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "product_name": "TROV", "with_arrays": true,
           "paths": ["plugins.scache"]}})"},
      {ipc_send_screen_default_get_paths(pair.client, 0, nullptr, 9, "d", nullptr), 5,
       R"({"method": "_CE.rpc_api.screen_default_get", "id": 9, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "product_name": "TROV", "with_arrays": true,
           "paths": ["d"]}})"},
      {ipc_send_screen_default_get_path(pair.client, 0, nullptr, "e"), 5,
       R"({"method": "_CE.rpc_api.screen_default_get", "id": 0, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "product_name": "TROV", "with_arrays": true,
           "paths": ["e"]}})"},
      {ipc_send_screen_values_get_path(pair.client, 0, nullptr, "f"), 0,
       R"({"method": "_CE.rpc_api.screen_values_get", "id": 0, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "product_name": "TROV", "with_arrays": true,
           "paths": ["f"]}})"},
  };
  pair.Flush();
  std::string sent = pair.PeerRead();
  for (const Case &c : cases) {
    EXPECT_EQ(c.sent, 1) << c.want;
    // Stops the test before word 0 and word 6 are read from a frame that is missing or cut short.
    ASSERT_GE(sent.size(), 32u);
    const std::string one = sent.substr(0, word_at(sent, 0));
    sent = sent.substr(one.size());
    // Byte 24 is word 6, the access class.
    EXPECT_EQ(word_at(one, 24), c.access_class) << c.want;
    EXPECT_TRUE(json_text_is(strdup(text_of(one).c_str()), c.want));
  }
  // Nothing is left over, so each call sent exactly one frame.
  EXPECT_TRUE(sent.empty());
}

TEST_F(JsonRpcMessages, NoTextNothingSent) {
  SyncPair pair;
  // The builder wants an object of paths, so an array gives no text. The packed array is handed
  // over all the same and must not be released here.
  EXPECT_EQ(ipc_send_screen_values_set(pair.client, 0, nullptr, 1, 0, json_pack("[i]", 1)), 0);
  EXPECT_EQ(ipc_send_value_flags_get(pair.client, 0, nullptr, 1, 0, json_pack("[i]", 1)), 0);
  // Nothing is awaited either.
  EXPECT_EQ(ipc_value_flags_get(pair.client, 0, nullptr, 1, 0, json_pack("[i]", 1)), nullptr);
  // A value without a path cannot be set into the request.
  char *items[] = {const_cast<char *>("x")};
  StringList list{items, 1};
  RpcTypedValue pathless;
  rpc_typed_value_init(&pathless, nullptr, kStringList, &list);
  CEJsonRPCIteratorError *errors = nullptr;
  EXPECT_EQ(ipc_screen_values_set_values(&errors, pair.client, 0, nullptr, 1, 0, &pathless),
            RPC_E_FAILED);
  pair.Flush();
  // The calls above share this connection, so one empty read covers them all. The peer wrote no
  // reply either, so a call that went on to wait would have had nothing to end it.
  EXPECT_EQ(pair.PeerRead(), "");
}

TEST_F(JsonRpcMessages, SubscriptionFrames) {
  SyncPair pair;
  ipc_subscribe_settings(pair.client, 0x2000118, nullptr, 3, "plugins.scache");
  ipc_unsubscribe_settings(pair.client, 0x2000118, nullptr, 3, 77);
  // Each 64-bit mask goes out low word first: 0x100000002 becomes 2, 1 and 3 becomes 3, 0. Six
  // mask words after w0 to w5 make a frame of 48 bytes.
  ipc_send_msg_2053(pair.client, 0, nullptr, 4, 0x100000002ull, 3, 0xFFFFFFFFFFFFFFFFull);
  pair.Flush();
  EXPECT_EQ(pair.PeerRead(),
            frame({0, 2050, 3, 0x2000118, 0, 0, 0, 32}, std::string("plugins.scache\0", 15)) +
                frame({0, 2051, 3, 0x2000118, 0, 0, 77}) +
                frame({0, 2053, 4, 0, 0, 0, 2, 1, 3, 0, 0xFFFFFFFF, 0xFFFFFFFF}));
}

TEST(JsonRpcUnpack, ReplyAndPushChecks) {
  EventCapture events;
  const char *json = "untouched";
  EXPECT_EQ(ipc_unpack_jsonrpc_reply(nullptr, &json), 7u);
  EXPECT_STREQ(json, "untouched");

  // A push needs nine words, 36 bytes, because the subscription id is w8. The rows cover a text at
  // offset 36, offset 0 giving a null text with status 4 kept, a frame one byte too short (32 + 3
  // = 35), a different id, and the right number with the descriptor flag set, which does not count
  // as the same id.
  struct Case {
    std::string bytes;
    u32 (*unpack)(const IpcMessageHeader *, const char **, u32 *);
    u32 want;
    const char *text;
    u32 sub;
  } cases[] = {
      {frame({0, 2049, 0, 0, 0, 0, 0, 36, 5}, std::string("{}\0", 3)), nullptr, 0, "{}", 5},
      {frame({0, 2049, 0, 0, 0, 0, 4, 0, 5}), nullptr, 4, nullptr, 5},
      {frame({0, 2049, 0, 0, 0, 0, 0, 0}, "abc"), nullptr, 7, nullptr, 0},  // 35 bytes
      {frame({0, 2048, 0, 0, 0, 0, 0, 36, 5}), nullptr, 7, nullptr, 0},
      {frame({0, 2049 | IPC_MSG_FD_FLAG, 0, 0, 0, 0, 0, 0, 5}), nullptr, 7, nullptr, 0},
  };
  for (const Case &c : cases) {
    IpcMessageHeader *m = message(c.bytes);
    const char *text = nullptr;
    u32 sub = 0;
    EXPECT_EQ(ipc_unpack_settings_push(m, &text, &sub), c.want);
    // The text points into the message, so it has to be compared before the free below.
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(sub, c.sub);
    free(m);
  }
  // A wrong id or a short message is turned down silently; only an error payload is logged.
  EXPECT_TRUE(events.ids().empty());

  IpcMessageHeader *reply = message(frame({0, 2048, 0, 0, 0, 0, 1, 32}, std::string("{}\0", 3)));
  EXPECT_EQ(ipc_unpack_jsonrpc_reply(reply, &json), 1u);
  EXPECT_STREQ(json, "{}");
  free(reply);
  // Seven words are 28 bytes, below the 32 that a reply needs to hold the text offset.
  IpcMessageHeader *short_reply = message(frame({0, 2048, 0, 0, 0, 0, 1}));
  EXPECT_EQ(ipc_unpack_jsonrpc_reply(short_reply, &json), 7u);
  free(short_reply);
}

TEST(JsonRpcUnpack, ErrorPayloadIsLogged) {
  EventCapture events;
  IpcMessageHeader *closed = ipc_local_message(IPC_MSG_LOCAL_CLOSED, 0);
  EXPECT_EQ(ipc_unpack_jsonrpc_reply(closed, nullptr), 7u);
  EXPECT_EQ(ipc_unpack_settings_push(closed, nullptr, nullptr), 7u);  // id differs: not logged
  // With the id changed and the size raised to the minimum, the message passes the checks that
  // come from its header, which leaves the error payload as the reason for the 7. That is why
  // exactly one event is expected from the three calls.
  closed->id = 2049;
  closed->size = std::max<u32>(closed->size, 36);
  EXPECT_EQ(ipc_unpack_settings_push(closed, nullptr, nullptr), 7u);
  EXPECT_EQ(events.ids(), std::vector<u32>{0x1410001A});
  free(closed);
}

TEST(JsonRpcUnpack, SubscribeReplyAndSecurityStatus) {
  u32 sub = 0;
  // Eight words make the required 32 bytes, and w6 is the subscription id. The messages are built
  // in place and not freed here, since this unpacker frees them whether it succeeds or not.
  EXPECT_EQ(ipc_unpack_subscribe_reply(message(frame({0, 2050, 1, 0, 0, 0, 42, 0})), &sub), 0);
  EXPECT_EQ(sub, 42u);
  EXPECT_EQ(ipc_unpack_subscribe_reply(message(frame({0, 2050, 1, 0, 0, 0, 43})), &sub), -1);
  EXPECT_EQ(ipc_unpack_subscribe_reply(message(frame({0, 2051, 1, 0, 0, 0, 44, 0})), &sub), -1);
  // Still 42: the short message with 43 and the one with the other id, 44, left the out-parameter
  // alone.
  EXPECT_EQ(sub, 42u);
  EXPECT_EQ(ipc_unpack_subscribe_reply(nullptr, &sub), -1);

  u32 cookie = 0;
  u64 status = 0;
  // The status is put together from w6 as the low half and w7 as the high half: 0x11 and 0x22 give
  // 0x2200000011. Twelve words are exactly the 48 bytes needed; the eleven below are 44 and fail.
  EXPECT_TRUE(ipc_unpack_security_status(
      message(frame({0, 2052, 6, 0, 0, 0, 0x11, 0x22, 0, 0, 0, 0})), &cookie, &status));
  EXPECT_EQ(cookie, 6u);
  EXPECT_EQ(status, 0x2200000011ull);
  EXPECT_FALSE(ipc_unpack_security_status(
      message(frame({0, 2052, 6, 0, 0, 0, 0x11, 0x22, 0, 0, 0})), &cookie, &status));
}

TEST_F(JsonRpcMessages, SynchronousCallsMatchTheClass) {
  // Word 6 is 0, the class of a values get. The terminator is appended because the text is read as
  // a C string inside the message.
  const std::string result_reply =
      frame({0, 2048, 0, 0, 0, 0, 0, 32}, std::string(R"({"id": 0, "result": {"p": 1}})") + '\0');
  {
    // Another message first, then the reply of the right class.
    SyncPair pair;
    // The push comes first to show that the wait passes over other messages until a 2048 turns up.
    pair.PeerWrite(frame({0, 2049, 0, 0, 0, 0, 0, 0, 1}) + result_reply);
    CEJsonRPCIteratorGet *it =
        ipc_screen_values_get_paths(pair.client, 0, nullptr, 0, 0, "p", nullptr);
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(it->Name(), "p");
    rpc_iterator_delete(it);
  }
  {
    // A class-0 reply to a value-flags call gives nothing.
    SyncPair pair;
    pair.PeerWrite(result_reply);
    // A values-flags call expects class 1, so this reply ends the wait but is not accepted, even
    // though its "result" could be read.
    EXPECT_EQ(ipc_value_flags_get(pair.client, 0, nullptr, 0, 0, json_pack("{s:i}", "p", 1)),
              nullptr);
  }
  {
    SyncPair pair;
    // With the peer closed no reply can come; the wait has to end on the local message instead of
    // blocking.
    pair.ClosePeer();
    EventCapture events;
    EXPECT_EQ(ipc_screen_default_get_paths(pair.client, 0, nullptr, 0, "p", nullptr), nullptr);
  }
  {
    SyncPair pair;
    // Class 2 answers a set. Its "result" lists the entries to report, so a non-empty array gives
    // an iterator although the call itself returns 0; the caller has to look at both.
    pair.PeerWrite(frame({0, 2048, 0, 0, 0, 0, 2, 32},
                         std::string(R"({"id": 0, "result": [{"prefix": "l"}]})") + '\0'));
    char *items[] = {const_cast<char *>("x")};
    StringList list{items, 1};
    RpcTypedValue v;
    rpc_typed_value_init(&v, "l", kStringList, &list);
    CEJsonRPCIteratorError *errors = nullptr;
    EXPECT_EQ(ipc_screen_values_set_values(&errors, pair.client, 0, nullptr, 0, 0, &v), 0);
    ASSERT_NE(errors, nullptr);
    EXPECT_STREQ(errors->Name(), "l");
    rpc_iterator_delete(errors);

    pair.ClosePeer();
    EventCapture events;
    // The same arguments that gave 0 above now fail, because the closed connection brings no
    // class-2 reply.
    EXPECT_EQ(ipc_screen_values_set_values(&errors, pair.client, 0, nullptr, 0, 0, &v),
              RPC_E_FAILED);
  }
}

}  // namespace
