// The leaf widgets of forms: Button, CheckBox, EditBox, NumBox, Label and
// Space.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "syscon/widgets/widget.h"

struct ButtonAttrs {
  attr_t bracket;
  attr_t label;
};

class Button : public Widget {
 public:
  Button(const char *label, const ButtonAttrs &normal, const ButtonAttrs &focused);
  void Attach(WINDOW *window, int column, int row) override { AttachAndDraw(window, column, row); }
  NavResult Run(NavResult direction) override;
  WidgetSize GetSize() override { return {width_ + 2, 1}; }
  void Draw() override;

  int id = 0;  // set by the dialog that creates it
  const std::string &label() const { return label_; }

 private:
  std::string label_;
  int width_;
  ButtonAttrs normal_;
  ButtonAttrs focused_;
  bool focused_flag_ = false;
};

class CheckBox;
using CheckBoxReaction = void (*)(CheckBox *box, void *user);

class CheckBox : public Widget {
 public:
  CheckBox(const char *label, bool checked, const AttrPair &attrs, CheckBoxReaction reaction = nullptr,
           void *user = nullptr);
  void Attach(WINDOW *window, int column, int row) override { AttachAndDraw(window, column, row); }
  NavResult Run(NavResult direction) override;
  WidgetSize GetSize() override { return {width_ + 5, 1}; }
  void Draw() override;

  bool checked;

 private:
  std::string label_;
  int width_;
  AttrPair attrs_;
  CheckBoxReaction reaction_;
  void *user_;
};

// Where an edit field of width cells shows n characters: from character
// first on, after a "<" marker when the text is longer than the field.
struct EditBoxView {
  bool marker;
  int first;
};
EditBoxView edit_box_view(int width, int count);

class EditBox : public Widget {
 public:
  // width is at least 2; text may be null.
  EditBox(const AttrPair &attrs, bool masked, int width, const char *text);
  ~EditBox() override { Wipe(); }
  void Attach(WINDOW *window, int column, int row) override { AttachAndDraw(window, column, row); }
  NavResult Run(NavResult direction) override;
  WidgetSize GetSize() override { return {width_, 1}; }
  void Draw() override;

  // Replaces the content; characters that do not convert are dropped.
  void SetText(const char *text);
  // The content as a multibyte string owned by the box, valid until the
  // next call.
  const char *GetText();
  // Appends a typed character; false (nothing changes) for one that does
  // not convert in the current locale, so the content always converts back.
  bool Type(wchar_t character);
  bool Backspace();
  // Overwrites the content (a typed secret) and empties the box.
  void Wipe();
  void SetMasked(bool masked) { masked_ = masked; }
  bool masked() const { return masked_; }

 private:
  std::vector<wchar_t> text_;  // always ends with a 0 character
  int width_;
  bool masked_;
  AttrPair attrs_;
  std::string cached_;
};

class NumBox : public Widget {
 public:
  NumBox(const AttrPair &attrs, int width, i64 value, i64 minimum, i64 maximum);
  void Attach(WINDOW *window, int column, int row) override { AttachAndDraw(window, column, row); }
  NavResult Run(NavResult direction) override;
  WidgetSize GetSize() override { return {width_, 1}; }
  void Draw() override;

  i64 value() const { return value_; }
  const char *digits() const { return digits_; }
  // Key handling apart from the terminal: a digit when it fits, a removal.
  bool TypeDigit(char digit);
  bool Backspace();
  // What leaving the field does: an empty field restores entry_value, an
  // edited one is parsed and clamped.
  void Leave(i64 entry_value, bool edited);

 private:
  void Format();

  i64 value_, minimum_, maximum_;
  int width_;
  char digits_[21] = {};
  int count_ = 0;
  AttrPair attrs_;
};

class Label : public Widget {
 public:
  // max_length -1: no limit.
  Label(const char *text, const AttrPair &attrs, i64 max_length = -1);
  void Attach(WINDOW *window, int column, int row) override { AttachAndDraw(window, column, row); }
  NavResult Run(NavResult direction) override { return direction; }
  WidgetSize GetSize() override { return {width_ + pending_blanks_, 1}; }
  void Draw() override;

  void SetText(const char *text);
  const std::string &text() const { return text_; }

 private:
  std::string text_;
  int width_ = 0;
  AttrPair attrs_;
  int pending_blanks_ = 0;
  i64 max_length_;
};

class Space : public Widget {
 public:
  Space(int width, int height) : width_(width), height_(height) {}
  void Attach(WINDOW *, int, int) override {}
  NavResult Run(NavResult direction) override { return direction; }
  WidgetSize GetSize() override { return {width_, height_}; }
  void Draw() override {}
  // Spacers that a view stretches at each layout.
  void SetSize(int width, int height) {
    width_ = width;
    height_ = height;
  }

 private:
  int width_, height_;
};
