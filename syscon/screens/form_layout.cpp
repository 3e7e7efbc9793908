// The settings forms' label and field columns.
#include "syscon/screens/form_layout.h"

#include "syscon/widgets/dialog.h"

// Fills a label column and a field column in step, then sets them side by side. A field 3 rows
// high adds 2 blank rows under its label, keeping the next pair level; fields beyond the last
// label get an empty one.
Panel *form_columns(WindowList *windows, std::initializer_list<const char *> labels,
                    std::initializer_list<Widget *> fields) {
  auto *label_column = new Panel(windows, AlignLeft, false);
  auto *field_column = new Panel(windows, AlignLeft, false);
  auto label = labels.begin();
  for (Widget *field : fields) {
    const char *text = label != labels.end() ? *label++ : "";
    label_column->Add(new Label(text, SET_DIALOG_LABEL_ATTRS));
    const int extra = field->GetSize().height - 1;
    if (extra > 0) label_column->Add(new Space(0, extra));
    field_column->Add(field);
  }
  return new Panel(windows, AlignLeft, true, {label_column, new Space(1, 1), field_column});
}
