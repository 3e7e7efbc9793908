// The URL-categorisation client as callers use it: answers from the URL
// cache, and asks the service only when the cache has no exact answer:
// waiting for it (cached_dia_sync) or using it from the next call on
// (cached_dia_async). A failure answer of the service is thrown as
// submit_error once the good records of its batch are cached.
#pragma once

#include <stdexcept>
#include <string>

#include "daemon/cloud/urlcat/dia.h"
#include "daemon/cloud/urlcat/url_cache.h"

class submit_error : public std::runtime_error {
 public:
  explicit submit_error(const std::string &text) : std::runtime_error(text) {}
};

class cached_dia : public url_cache, public dia {
 public:
  cached_dia(IConfig &config, IDNSDispatcher &dispatcher) : dia(config, dispatcher) {}
  virtual ~cached_dia() = default;

  // The URL's categories into out (bit 15 of word 0: an exact answer) and
  // the matched cache key into matched: 0 or a lookup code.
  virtual int classify(const std::string &url, category_set &out, std::string &matched) = 0;
  // Moves the service's answers into cache. Only records whose subject lies
  // on the asked URL's own host and path chain are stored: an answer must
  // not set the categories of unrelated sites.
  virtual void merge_results(url_cache &cache);
};

class cached_dia_sync : public cached_dia {
 public:
  using cached_dia::cached_dia;
  int classify(const std::string &url, category_set &out, std::string &matched) override;
};

class cached_dia_async : public cached_dia {
 public:
  using cached_dia::cached_dia;
  int classify(const std::string &url, category_set &out, std::string &matched) override;
};

// True when a set is an exact answer: a category in word 0 and bit 15.
bool category_set_exact(const category_set &set);
