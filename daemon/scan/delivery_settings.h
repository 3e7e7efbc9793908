// Sample submission: the observer of "daemon.settings.delivery_manager"
// switches the engine's submission machinery and its use of the cloud's
// reputation data on and off, and hands the machinery its settings.
#pragma once

#include "daemon/config/ce_observer.h"
#include "engine/host/engine_instance.h"

class CEDeliveryManager : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

// Creates the observer (the scanner's second observer wave); its first
// snapshot is applied at once.
void delivery_observer_create();
void delivery_observer_destroy();

// The change callback: applies now in full -> 0.
int delivery_settings_changed(void *user, CEDeliveryManager *now, CEDeliveryManager *before);

// The record handed to the engine: the exclusions joined with '|' (cut to
// 1023 bytes), the mail address (cut to 255), the three switches and 1;
// all zero when submission is not in force.
void delivery_settings_record(const CEDeliveryManager *settings, bool in_force,
                              DeliverySettings *out);

// Whether this process set the engine's machinery up and has not shut it
// down since.
bool delivery_initialised();
