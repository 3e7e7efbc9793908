// Panel: a row or column of child widgets that passes the keyboard from
// one child to the next.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "syscon/widgets/draw.h"
#include "syscon/widgets/widget.h"

enum PanelAlign { AlignLeft = 0, AlignRight = 1, AlignCentre = 2 };

class Panel : public Widget {
 public:
  // Takes ownership of the children.
  Panel(WindowList *windows, PanelAlign align, bool horizontal,
        std::initializer_list<Widget *> children = {});
  void SetEnabled(bool enabled) override;
  void Attach(WINDOW *window, int column, int row) override;
  void Detach() override;
  NavResult Run(NavResult direction) override { return RunFocus(direction, false); }
  WidgetSize GetSize() override;
  void Draw() override;
  // Runs the children from the remembered child (when asked and still
  // there), the last for Prev, the last focused for Resize, else the first.
  virtual NavResult RunFocus(NavResult direction, bool start_at_remembered);

  void Add(Widget *child);
  void Clear();
  void SetAlign(PanelAlign align) { align_ = align; }
  size_t size() const { return children_.size(); }
  Widget *child(size_t index) const { return children_[index].get(); }

  Widget *activated = nullptr;
  Widget *remembered = nullptr;
  Widget *last_focused = nullptr;

 private:
  int IndexOf(const Widget *child) const;

  std::vector<std::unique_ptr<Widget>> children_;
  WindowList *windows_;
  PanelAlign align_;
  bool horizontal_;
};
