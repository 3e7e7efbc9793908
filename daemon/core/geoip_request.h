// Request 67 "GEOIP": the country in which the appliance is seen from the
// internet, asked of the IP-location service through the daemon's proxy.
#pragma once

#include "daemon/cloud/iploc/ip_location.h"
#include "ipc/ipc_message.h"

class DaemonCon;

// The lookup the handler calls, locate_ip_country; tests wrap it.
using GeoipLookup = int (*)(const ip_location_server *server, char *code_out, u32 code_size);
extern GeoipLookup geoip_lookup;

// Answers {28 + text length + 1, 67, handle, 0, 0, 0, 28} and the country
// code with its NUL. A lookup that fails, or whose code does not fit 512
// bytes, gets the error reply 0x1510007B with "Reason" "GEOIP"; so does a
// proxy in use without a port (the lookup never goes direct then).
void geoip_request_handle(DaemonCon *con, const IpcMessageHeader *msg);
