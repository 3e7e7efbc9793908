// The update mirror's part in package selection: which components an
// installation serving as a mirror also fetches, and their publication.
#pragma once

struct UpdateContext;

class CMirror {
 public:
  // Prepares the mirror for a run: 0, or -1 when it cannot serve (the
  // selection then turns mirror work off).
  int Init(UpdateContext *context);
  // Marks the components the mirror fetches (0x1000).
  void SelectComponents(UpdateContext *context);
  void Publish(UpdateContext *context);
  void DeleteSuperseded(UpdateContext *context);
  void Clear();
};
