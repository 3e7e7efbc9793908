// The antispam engine interface: the verdict header reader, the text
// finders it is built on, the parameters, and evaluation through entry
// points a host installs.
#include "daemon/protect/mail/antispam/as_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/protect/mail/antispam/as_platform.h"

namespace {

// Checks the engine from its text parsing up to full evaluation. Tables of inputs drive the header
// reader and the finders, with preset values showing which outputs were left alone. The parameter
// tests write through SetParam and read back through GetParam, freeing each copied text. The
// evaluation test serves a mail from memory to a scripted entry, which finds its script through
// the global entry_call; that pointer must be set before an evaluation with the entry installed.
// Its steps share one verdict record, so their order matters.
TEST(AsEngine, ReadVerdictHeaders) {
  const struct {
    const char *text;
    u8 verdict;
    u16 score;
    const char *information;  // none: not set
  } cases[] = {
      {"X-ZORV-AS: R=spam; S=87\r\n", AS_VERDICT_SPAM, 87, nullptr},
      {"X-ZORV-AS: R=OK\r\n", AS_VERDICT_OK, 7, nullptr},
      {"X-ZORV-AS: R=hold; S=-1", AS_VERDICT_HOLD, 0xFFFF, nullptr},
      {"X-ZORV-AS: S=  +42x; R=Spam", AS_VERDICT_SPAM, 42, nullptr},
      {"X-ZORV-AS: R=MAYBE; S=10", AS_VERDICT_NONE, 10, nullptr},
      {"X-ZORV-AS: R=SPAM; S=abc", AS_VERDICT_SPAM, 0, nullptr},
      {"X-ZORV-AS: S=70000", AS_VERDICT_NONE, 70000 & 0xFFFF, nullptr},
      // A verdict word of 16 characters or more is not read; 15 are, and
      // must then match a word.
      {"X-ZORV-AS: R=SPAMSPAMSPAMSPAM; S=3", AS_VERDICT_NONE, 3, nullptr},
      {"X-ZORV-AS: R=HOLDHOLDHOLDHOL; S=3", AS_VERDICT_NONE, 3, nullptr},
      // A score of 16 characters or more leaves the score as it was.
      {"X-ZORV-AS: R=SPAM; S=1234567890123456", AS_VERDICT_SPAM, 7, nullptr},
      // The keys are searched to the end of the text, past the line.
      {"X-ZORV-AS: x\r\nR=OK; S=9", AS_VERDICT_OK, 9, nullptr},
      // A header name followed by the line end is no verdict line.
      {"X-ZORV-AS:\r\nR=SPAM; S=5\r\nX-I-ZORV-AS: hello\r\n", AS_VERDICT_NONE, 7, " hello"},
      {"X-ZORV-AS:", AS_VERDICT_NONE, 7, nullptr},
      {"Subject: x\nX-I-ZORV-AS:", AS_VERDICT_NONE, 7, ""},
      {"X-I-ZORV-AS: only the information\nX-ZORV-AS: R=SPAM; S=1", AS_VERDICT_SPAM, 1,
       " only the information"},
      {"x-zorv-as: R=SPAM; S=1", AS_VERDICT_NONE, 7, nullptr},
      {"", AS_VERDICT_NONE, 7, nullptr},
  };
  for (const auto &c : cases) {
    AsVerdict verdict;
    // A start value of 7 separates a score left alone from one parsed as 0: "S=abc" must give 0,
    // while a text without "S=" must keep 7.
    verdict.score = 7;
    AsEngine_ZORV::ReadVerdictHeaders(c.text, &verdict);
    EXPECT_EQ(verdict.verdict, c.verdict) << c.text;
    // Scores are cut to 16 bits, so -1 is expected as 0xFFFF and 70000 as 4464.
    EXPECT_EQ(verdict.score, c.score) << c.text;
    if (c.information) {
      ASSERT_NE(verdict.information, nullptr) << c.text;
      EXPECT_STREQ(verdict.information, c.information) << c.text;
    } else {
      EXPECT_EQ(verdict.information, nullptr) << c.text;
    }
  }
}

TEST(AsEngine, FindersCopyOnlyWhatFits) {
  const struct {
    bool line;  // FindLine, else FindValue
    const char *text;
    const char *key;
    u32 room;
    bool found;
    u32 size;
    const char *copied;  // none: out left alone
  } cases[] = {
      {false, "a R=x;y", "R=", 16, true, 2, "x"},
      {false, "R=abc\r\nd", "R=", 4, true, 4, "abc"},
      {false, "R=abc", "R=", 3, true, 4, nullptr},
      {false, "r=abc", "R=", 16, false, 0, nullptr},
      {false, "R=", "R=", 16, true, 1, ""},
      {true, "K: a;b\r\nc", "K:", 16, true, 5, " a;b"},
      {true, "K:x\ny", "K:", 16, true, 2, "x"},
      {true, "nothing", "K:", 16, false, 0, nullptr},
  };
  for (const auto &c : cases) {
    char out[32];
    // The filler shows whether out was written: a first character still '#' means the value was
    // measured but not copied.
    memset(out, '#', sizeof out);
    u32 size = c.room;
    const bool found = c.line ? FindLine(c.text, c.key, out, &size)
                              : FindValue(c.text, c.key, out, &size);
    EXPECT_EQ(found, c.found) << c.text;
    // An absent key leaves size at the incoming room, so there is nothing further to compare.
    if (!found) continue;
    EXPECT_EQ(size, c.size) << c.text;
    if (c.copied) {
      EXPECT_STREQ(out, c.copied) << c.text;
    } else {
      EXPECT_EQ(out[0], '#') << c.text;
    }
  }
  u32 size = 0;
  // With no output buffer the call only measures: "12" and its zero make 3.
  EXPECT_TRUE(FindValue("S=12;", "S=", nullptr, &size));
  EXPECT_EQ(size, 3u);

  const char *value = nullptr;
  EXPECT_TRUE(FindHeaderValue("A: x\r\nB: y", "B:", &value));
  EXPECT_STREQ(value, " y");
  // The name is present in the first three texts but directly followed by CR, LF or the end, which
  // has to count as not found, just like the missing name in the last.
  for (const char *text : {"B:\r\nx", "B:\nx", "B:", "none"})
    EXPECT_FALSE(FindHeaderValue(text, "B:", &value)) << text;
}

std::string take_text(AsEngine *engine, u32 id) {
  char *text = reinterpret_cast<char *>(1);
  EXPECT_TRUE(engine->GetParam(id, &text, sizeof text)) << id;
  if (!text) return "<none>";
  std::string copy = text;
  // GetParam hands out a fresh copy that belongs to the caller, so it is released here once its
  // content is in the string.
  as_free(reinterpret_cast<void **>(&text));
  return copy;
}

u32 take_number(AsEngine *engine, u32 id) {
  u32 value = 0xDEAD;
  EXPECT_TRUE(engine->GetParam(id, &value, sizeof value)) << id;
  return value;
}

TEST(AsEngine, ParametersAreStoredAndReported) {
  AsEngine_ZORV engine;
  // A new engine reports 1 for id 8, the same lower bound that SetParam enforces, and 0 for id 11.
  EXPECT_EQ(take_number(&engine, 8), 1u);
  EXPECT_EQ(take_number(&engine, 11), 0u);
  for (u32 id : {2u, 4u, 6u, 7u}) EXPECT_EQ(take_text(&engine, id), "<none>");

  const int zero = 0, five = 5, minus = -3;
  const u32 big = 0xFFFFFFFF;
  const struct {
    u32 id;
    const void *value;
    bool accepted;
  } sets[] = {
      {2, "two", true}, {4, "four", true}, {6, "six", true}, {7, "seven", true},
      {8, &minus, true}, {9, &big, true}, {10, &five, true}, {11, &five, true},
      {0, "x", false},  {1, "x", false},  {3, "x", false},   {5, "x", false},
      {12, &five, false}, {0xFFFFFFFF, &five, false}, {2, nullptr, false},
  };
  // The rows run in order on one engine. The last one offers null for id 2 after "two" was stored,
  // so the check that follows also proves that a refused call keeps the old text.
  for (const auto &s : sets) EXPECT_EQ(engine.SetParam(s.id, s.value), s.accepted) << s.id;
  EXPECT_EQ(take_text(&engine, 2), "two");
  EXPECT_EQ(take_text(&engine, 4), "four");
  EXPECT_EQ(take_text(&engine, 6), "six");
  EXPECT_EQ(take_text(&engine, 7), "seven");
  EXPECT_EQ(take_number(&engine, 8), 1u);  // below 1 becomes 1
  EXPECT_EQ(take_number(&engine, 9), big);
  EXPECT_EQ(take_number(&engine, 10), 5u);
  // The stored 5 comes back as 1, because id 11 keeps only whether the value was nonzero.
  EXPECT_EQ(take_number(&engine, 11), 1u);
  EXPECT_TRUE(engine.SetParam(8, &zero));
  EXPECT_EQ(take_number(&engine, 8), 1u);
  // Id 7 is the one text that accepts null, and doing so clears it.
  EXPECT_TRUE(engine.SetParam(7, nullptr));
  EXPECT_EQ(take_text(&engine, 7), "<none>");
  EXPECT_TRUE(engine.SetParam(2, "replaced"));
  EXPECT_EQ(take_text(&engine, 2), "replaced");

  u32 out = 0xDEAD;
  for (u32 id : {1u, 3u, 5u}) {
    out = 0xDEAD;
    EXPECT_FALSE(engine.GetParam(id, &out, sizeof out)) << id;
    // The call answers false and yet overwrites the four bytes with 0, so the return value alone
    // does not tell whether out changed.
    EXPECT_EQ(out, 0u) << id;
  }
  for (u32 id : {0u, 12u, 99u}) {
    out = 0xDEAD;
    EXPECT_TRUE(engine.GetParam(id, &out, sizeof out)) << id;
    // The reverse case: the answer is true, but out must still hold its filler.
    EXPECT_EQ(out, 0xDEADu) << id;
  }
  // Wrong sizes are refused.
  EXPECT_FALSE(engine.GetParam(8, &out, 2));
  char *text = nullptr;
  // Four bytes are too few for a pointer on a 64-bit platform, and GetParam accepts only the exact
  // pointer size.
  EXPECT_FALSE(engine.GetParam(2, &text, 4));
}

TEST(AsEngine, ZorvAnswers) {
  AsEngine_ZORV engine;
  bool flag = false;
  EXPECT_EQ(engine.BooleanQuery1(&flag), 0);
  EXPECT_TRUE(flag);
  flag = false;
  EXPECT_EQ(engine.BooleanQuery2(&flag), 0);
  EXPECT_TRUE(flag);
  // Preset to a nonzero value, so the 0 checked below must have been written by the query.
  u16 word = 9;
  EXPECT_EQ(engine.WordQuery3(&word), 0);
  EXPECT_EQ(word, 0);
  // A null output is allowed: the query skips the store and still answers 0.
  EXPECT_EQ(engine.WordQuery1(nullptr), 0);
  u32 low = 7, high = 7;
  engine.GetLimits(&low, &high);
  EXPECT_EQ(low, 0u);
  EXPECT_EQ(high, 100u);
  EXPECT_STREQ(engine.GetName(), "Ostra");
  EXPECT_EQ(engine.GetKind(), 2);
  EXPECT_EQ(MapMessageKind(5), 0x1020102u);
  EXPECT_EQ(MapMessageKind(6), 0u);
}

// A mail held in memory. It supplies only GetSize, Seek and Read; the ReadBlock and FreeBlock that
// the engine calls are inherited from AsDataContainer.
class BytesContainer : public AsDataContainer {
 public:
  explicit BytesContainer(std::string bytes) : bytes_(std::move(bytes)) {}
  bool GetSize(u32 *size) override {
    *size = static_cast<u32>(bytes_.size());
    return true;
  }
  bool Seek(u32 position) override {
    position_ = position;
    return position <= bytes_.size();
  }
  bool Read(void *buffer, u32 length, u32 *read) override {
    *read = static_cast<u32>(std::min<size_t>(length, bytes_.size() - position_));
    memcpy(buffer, bytes_.data() + position_, *read);
    position_ += *read;
    return true;
  }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

// Script and record of one entry call: container_entry fills in the first three fields from its
// arguments and answers with the last three.
struct EntryCall {
  u32 message_value;
  std::string data;
  u16 previous_score;
  int result;
  u32 text_kind;
  const char *text;
};
// The entry is a plain function pointer without a context argument, so the test passes its script
// through this global.
EntryCall *entry_call;

int container_entry(u32 message_value, const u8 *data, u32 length, char **text, u32 *text_kind,
                    u16 previous_score) {
  entry_call->message_value = message_value;
  // Copied because the engine releases the block right after the entry returns, before the test
  // looks at it.
  entry_call->data.assign(reinterpret_cast<const char *>(data), length);
  entry_call->previous_score = previous_score;
  *text_kind = entry_call->text_kind;
  // The engine frees the returned text with as_free, so the entry must return an as_malloc'ed copy
  // and not the literal.
  const size_t n = strlen(entry_call->text) + 1;
  *text = static_cast<char *>(as_malloc(n));
  memcpy(*text, entry_call->text, n);
  return entry_call->result;
}

TEST(AsEngine, EvaluationRunsOnlyThroughInstalledEntries) {
  BytesContainer mail("Subject: hi\r\n\r\nbody\r\n");
  AsEngine_ZORV engine;
  AsVerdict verdict;
  verdict.container = &mail;
  verdict.score = 11;
  verdict.message_kind = 2;
  // No entry is installed yet, so even the reset of the record must not happen: score 11 survives
  // and is what the next evaluation passes on.
  engine.EvaluateContainer(&verdict);
  EXPECT_EQ(verdict.verdict, AS_VERDICT_NONE);
  EXPECT_EQ(verdict.score, 11);
  EXPECT_EQ(verdict.evaluated_size, 0u);

  const AsEntryPoints entries{container_entry, nullptr, nullptr};
  engine.SetEntryPoints(&entries);
  EntryCall call{0, "", 0, 1, 2, "X-ZORV-AS: R=SPAM; S=50\r\nX-I-ZORV-AS: why\r\n"};
  entry_call = &call;
  engine.EvaluateContainer(&verdict);
  EXPECT_EQ(call.message_value, 0x1020101u);
  EXPECT_EQ(call.data, "Subject: hi\r\n\r\nbody\r\n");
  EXPECT_EQ(call.previous_score, 11);
  EXPECT_EQ(verdict.verdict, AS_VERDICT_SPAM);
  EXPECT_EQ(verdict.score, 50);
  EXPECT_EQ(verdict.evaluation_result, 1);
  // All 21 bytes of the mail must have reached the entry.
  EXPECT_EQ(verdict.evaluated_size, call.data.size());
  EXPECT_STREQ(verdict.engine_header, "R=SPAM; S=50");
  EXPECT_STREQ(verdict.information, " why");
  EXPECT_EQ(verdict.next, nullptr);

  // Text kind 3 chains a new record for the result.
  call = {0, "", 0, 1, 3, "X-ZORV-AS: R=OK; S=2\r\n"};
  // The first record is reset to OK and score 0, and its " why" from the run before is freed. The
  // score of 2 must appear only in the chained record.
  engine.EvaluateContainer(&verdict);
  EXPECT_EQ(verdict.verdict, AS_VERDICT_OK);
  EXPECT_EQ(verdict.score, 0);
  EXPECT_EQ(verdict.information, nullptr);
  ASSERT_NE(verdict.next, nullptr);
  EXPECT_EQ(verdict.next->engine_kind, 2);
  EXPECT_EQ(verdict.next->verdict, AS_VERDICT_OK);
  EXPECT_EQ(verdict.next->score, 2);
  EXPECT_STREQ(verdict.next->engine_header, "R=OK; S=2");

  // A result of 0 reads no headers.
  call = {0, "", 0, 0, 2, "X-ZORV-AS: R=SPAM; S=9\r\n"};
  // The text says SPAM with score 9, but neither may show up. The record chained by the previous
  // run must be gone as well.
  engine.EvaluateContainer(&verdict);
  EXPECT_EQ(verdict.verdict, AS_VERDICT_OK);
  EXPECT_EQ(verdict.score, 0);
  EXPECT_EQ(verdict.next, nullptr);
  entry_call = nullptr;

  // Without a message entry, EvaluateMessage returns at once.
  AsMessageRecord message;
  message.container = &mail;
  engine.EvaluateMessage(&message);
  // With container_entry as the only installed entry, the mail is not even read and size keeps its
  // default.
  EXPECT_EQ(message.size, 0u);
}

}  // namespace
