// Tiny parser combinators over a character iterator: terminals that match
// greedily and report what they matched, sequences and alternations.
// Sequences and alternations do not own their children: whoever builds a
// grammar keeps every node and frees them together.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Products {
namespace Common {
namespace Grammar {

template <typename T>
class ICallbackWrapper {
 public:
  virtual ~ICallbackWrapper() = default;
  virtual void Set(const T &value) = 0;
};

template <typename T>
class CValueSetterWrapper : public ICallbackWrapper<T> {
 public:
  explicit CValueSetterWrapper(T *target) : target_(target) {}
  void Set(const T &value) override { *target_ = value; }

 private:
  T *target_;
};

template <typename It>
class CTerminal {
 public:
  explicit CTerminal(bool is_optional = false) : optional(is_optional) {}
  virtual ~CTerminal() = default;

  // Greedy: takes characters while Accept agrees. Nothing taken (or nothing
  // left) reports `optional` and leaves *pos alone.
  virtual bool Parse(It *pos, It end) {
    It start = *pos;
    if (start == end) return optional;
    It cur = start;
    int count = 1;
    while (cur != end && Accept(start, cur, count)) {
      ++cur;
      ++count;
    }
    if (cur == start) return optional;
    OnMatch(start, cur);
    *pos = cur;
    return true;
  }
  virtual bool Accept(It start, It cur, int count) = 0;
  virtual void OnMatch(It begin, It end) = 0;

  bool optional;
};

template <typename It>
class CSequence : public CTerminal<It> {
 public:
  explicit CSequence(std::vector<CTerminal<It> *> children, bool is_optional = false)
      : CTerminal<It>(is_optional), children_(std::move(children)) {}

  // Every child in turn; the text running out before the last child is
  // tried reports `optional` without moving.
  bool Parse(It *pos, It end) override {
    It local = *pos;
    for (CTerminal<It> *child : children_) {
      if (local == end) return this->optional;
      if (!child->Parse(&local, end)) return false;
    }
    *pos = local;
    return true;
  }
  bool Accept(It, It, int) override { return true; }
  void OnMatch(It, It) override {}

 private:
  std::vector<CTerminal<It> *> children_;
};

template <typename It>
class CAlternation : public CTerminal<It> {
 public:
  explicit CAlternation(std::vector<CTerminal<It> *> children, bool is_optional = false)
      : CTerminal<It>(is_optional), children_(std::move(children)) {}

  // The first child that matches wins.
  bool Parse(It *pos, It end) override {
    for (CTerminal<It> *child : children_) {
      It local = *pos;
      if (child->Parse(&local, end)) {
        *pos = local;
        return true;
      }
    }
    return this->optional;
  }
  bool Accept(It, It, int) override { return true; }
  void OnMatch(It, It) override {}

 private:
  std::vector<CTerminal<It> *> children_;
};

// One to max_digits decimal digits.
template <typename It>
class CNumberTerminal : public CTerminal<It> {
 public:
  CNumberTerminal(int max_digits, ICallbackWrapper<int> *setter)
      : max_digits_(max_digits), setter_(setter) {}

  bool Accept(It, It cur, int count) override {
    return count <= max_digits_ && *cur >= '0' && *cur <= '9';
  }
  void OnMatch(It begin, It end) override {
    if (setter_) setter_->Set(static_cast<int>(strtol(std::string(begin, end).c_str(), nullptr, 10)));
  }

 private:
  int max_digits_;
  std::unique_ptr<ICallbackWrapper<int>> setter_;
};

// The longest non-empty prefix of a fixed text.
template <typename It>
class CStaticTextTerminal : public CTerminal<It> {
 public:
  CStaticTextTerminal(std::string text, ICallbackWrapper<std::string> *setter)
      : text_(std::move(text)), setter_(setter) {}

  bool Accept(It, It cur, int count) override {
    return static_cast<size_t>(count) <= text_.size() && *cur == text_[count - 1];
  }
  void OnMatch(It begin, It end) override {
    if (setter_) setter_->Set(std::string(begin, end));
  }

 private:
  std::string text_;
  std::unique_ptr<ICallbackWrapper<std::string>> setter_;
};

}  // namespace Grammar
}  // namespace Common
}  // namespace Products
