// The layout the settings forms share: a column of labels beside a column
// of fields, each label level with its field.
#pragma once

#include <initializer_list>

#include "syscon/widgets/controls.h"
#include "syscon/widgets/panel.h"

// Labels (in SET_DIALOG_LABEL_ATTRS) beside fields, one blank column
// between; fields may be taller than a label (the label column gets the
// extra blank rows).
Panel *form_columns(WindowList *windows, std::initializer_list<const char *> labels,
                    std::initializer_list<Widget *> fields);
