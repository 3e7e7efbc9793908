// Test fakes of the categorisation client's two interfaces.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "daemon/cloud/urlcat/dia.h"

struct FakeConfig : IConfig {
  std::string key = std::string(20, '\x11');
  std::string zone_text = "cat.test";
  int fill_code = 0;
  int fill_key(inline_buffer &buffer) override {
    // A nonzero code returns before the buffer is touched, which is how a test makes the refresh
    // fail.
    if (fill_code) return fill_code;
    if (!buffer.resize(static_cast<u32>(key.size()))) return DIA_NO_MEMORY;
    memcpy(buffer.data, key.data(), key.size());
    return 0;
  }
  const char *zone() override { return zone_text.c_str(); }
};

// Answers from a script: the serial question gets `serial` (or `serial_code`),
// text questions the next entry of `replies` (or 21208 when none is left).
struct ScriptedDispatcher : IDNSDispatcher {
  struct Reply {
    // When nonzero, the query returns this code with a null chain and texts is ignored.
    int code = 0;
    std::vector<std::string> texts;
  };
  u32 serial = 7;
  int serial_code = 0;
  std::deque<Reply> replies;
  std::vector<std::string> asked;  // "name type class"
  std::function<void()> during_text_query;  // runs once, at the next text question
  int released = 0;
  // Lists, because answers handed out point into these vectors and strings: adding to a list never
  // moves its elements, so earlier chains stay valid until the dispatcher is destroyed.
  std::list<std::vector<res_answer>> chains;
  std::list<std::string> texts;

  int query(const char *name, int type, int qclass, res_answer **answers) override {
    asked.push_back(std::string(name) + " " + std::to_string(type) + " " + std::to_string(qclass));
    *answers = nullptr;
    // Type 1 is the serial question; any other type is treated as a text question.
    if (type == 1) {
      if (serial_code) return serial_code;
      chains.emplace_back(1);
      chains.back()[0].data.a = serial;
      *answers = chains.back().data();
      return 0;
    }
    if (during_text_query) {
      // Moved out and cleared before the call, so a text question asked from inside the hook does
      // not start it again, and a hook that throws is used up as well.
      const std::function<void()> hook = std::move(during_text_query);
      during_text_query = nullptr;
      hook();
    }
    if (replies.empty()) return DIA_NO_DATA;
    const Reply reply = replies.front();
    replies.pop_front();
    if (reply.code) return reply.code;
    // Sized once, so the next pointers into it stay valid. A reply with code 0 and no texts gives
    // success with a null chain.
    chains.emplace_back(reply.texts.size());
    std::vector<res_answer> &chain = chains.back();
    for (size_t i = 0; i < reply.texts.size(); ++i) {
      texts.push_back(reply.texts[i]);
      chain[i].data.txt.text = texts.back().c_str();
      chain[i].data.txt.length = static_cast<u32>(texts.back().size());
      chain[i].next = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
    }
    *answers = chain.empty() ? nullptr : chain.data();
    return 0;
  }
  // Only counts, so tests can check that each chain is given back.
  void release(res_answer *) override { ++released; }
  size_t text_questions() const {
    size_t n = 0;
    // Matches the type and class that query appended to the name.
    for (const std::string &q : asked) n += q.find(" 16 1") != std::string::npos;
    return n;
  }
};
