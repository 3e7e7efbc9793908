// The categorisation client's question and answers: one text question per
// URL directory, a retry after a token refresh, suspension when the service
// keeps answering with nothing, and the reading of answer lines.
#include <cstring>
#include <sstream>

#include "daemon/cloud/urlcat/category_name.h"
#include "daemon/cloud/urlcat/dia.h"
#include "daemon/cloud/urlcat/url_parts.h"

namespace {

bool starts_with(const std::string &text, const char *prefix) {
  // A text shorter than the prefix compares unequal, so no length check is needed.
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// Removes the directory key from the in-flight set on every way out, so a
// failed lookup does not silence its directory for the client's life.
class InFlight {
 public:
  // The iterator stays valid while other keys are inserted, but this entry must not be erased
  // while the guard lives.
  InFlight(std::set<std::string> &set, std::set<std::string>::iterator it) : set_(set), it_(it) {}
  ~InFlight() { set_.erase(it_); }
  InFlight(const InFlight &) = delete;
  InFlight &operator=(const InFlight &) = delete;

 private:
  std::set<std::string> &set_;
  std::set<std::string>::iterator it_;
};

}  // namespace

int dia::lookup(const std::string &url) {
  const size_t slash = url.rfind('/');
  // "site.test/a/page" is tracked as "site.test/a"; a URL without a slash is its own key.
  const std::string directory = slash == std::string::npos ? url : url.substr(0, slash);
  bool suspended = false;
  if (const int rc = d_->check_suspended(suspended)) return rc;
  if (suspended) return DIA_SUSPENDED;
  if (d_->token.empty()) {
    if (const int rc = d_->refresh_all()) return rc;
  }
  const auto inserted = d_->in_flight.insert(directory);
  // The directory is already being asked: success, but no new records.
  if (!inserted.second) return 0;
  InFlight guard(d_->in_flight, inserted.first);
  try {
    bool retried = false;
    for (;;) {
      // Built anew on each turn, because a refresh may have changed the token that is part of the
      // name.
      const std::string name = category_query_name(d_->token, d_->config->zone(), url);
      ++d_->queries_sent;
      res_answer *answers = nullptr;
      const int rc = d_->dispatcher->query(name.c_str(), 16, 1, &answers);
      if (rc == DIA_NO_DATA) {
        // No data is kept as an exact record of category 0, so the caller has an answer to store.
        parse_reply(url, "0\t" + url);
        return 0;
      }
      if (rc != 0) return rc;
      if (answers && answers->data.txt.text && answers->data.txt.text[0]) {
        for (res_answer *a = answers; a; a = a->next) {
          const char *text = a->data.txt.text ? a->data.txt.text : "";
          parse_reply(url, std::string(text, a->data.txt.text ? a->data.txt.length : 0));
        }
        d_->dispatcher->release(answers);
        return 0;
      }
      d_->dispatcher->release(answers);
      // A second empty answer, now under a fresh token, means waiting would not help: at most two
      // questions go out per call.
      if (retried) {
        d_->suspend();
        return DIA_SUSPENDED;
      }
      bool changed = false;
      if (const int refreshed = d_->refresh(DIA_REFRESH_ALL, changed)) return refreshed;
      // With the same key, serial and token the retry would only repeat the question.
      if (!changed) {
        d_->suspend();
        return DIA_SUSPENDED;
      }
      retried = true;
    }
  } catch (...) {
    return DIA_NO_OUTPUT;
  }
}

void dia::parse_reply(const std::string &url, const std::string &text) {
  // lookup still returns 0 for such a text; the failure shows only as a record with status 1 and
  // in the counter.
  if (starts_with(text, "FAILURE:") || starts_with(text, "REFUSED:")) {
    category_result failure;
    failure.url = url;
    failure.subject = text;
    failure.status = 1;
    d_->results.push_back(failure);
    ++d_->failure_replies;
    return;
  }
  // Whitespace is not skipped below, so separators are read as characters. In
  // "12_7\tsite.test/x\tnote\n" the '_' continues the numbers, the first tab ends them, between
  // takes the second tab and last the newline.
  std::istringstream in(text);
  in >> std::noskipws;
  char last = 0;
  do {
    category_result record;
    record.url = url;
    int count = 0;
    char separator = 0;
    while (count < 5) {
      i32 value = 0;
      if (!(in >> value)) break;
      record.categories[count++] = value;
      if (!(in >> separator) || separator != '_') break;
    }
    std::string word;
    char between = 0;
    in >> word >> between >> record.detail >> last;
    // A failed read leaves last unchanged, which could still be the newline of the line before.
    if (!in) last = 0;
    // A text such as "12" names no subject, so its numbers count for the asked URL.
    if (word.empty()) {
      record.subject = url;
      record.exact = true;
    } else if (word[0] != '.') {
      record.subject = word;
      record.exact = true;
    } else {
      record.subject = word.substr(1);
      record.exact = false;
      const url_parts asked(url), domain(word);
      if (asked.host.size() > domain.host.size() &&
          asked.host.compare(asked.host.size() - domain.host.size(), domain.host.size(),
                             domain.host) == 0) {
        category_result derived = record;
        derived.subject = url;
        derived.detail.clear();
        d_->results.push_back(derived);
      }
    }
    d_->results.push_back(record);
  } while (in && last == '\n' && in.peek() != std::char_traits<char>::eof());
}
