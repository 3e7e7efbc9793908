// The media observer of "plugins.mac": whether removable-media control is
// switched on. It exists only when the installation offered the feature as
// the observers were made; ce_media_attach and ce_media_release are
// declared with the other protection observers in
// daemon/protect/config_observers.h.
#pragma once

class CEMedia;

// The change callback: the observer keeps its snapshot itself.
int ce_media_changed(void *user_data, CEMedia *now, CEMedia *before);

// "plugins.mac" "enabled" and the runtime feature; false without observer.
bool ce_media_enabled();
