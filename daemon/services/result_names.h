// Fixed vocabulary of the daemon: names of scan results and mail actions,
// the scan status of an engine result, the proxy agent's components and the
// event ids of address-resolution errors. Name functions never return null:
// a code outside their table is "unknown" (their texts reach "%s").
#pragma once

#include "platform/types.h"

const char *av_status_name(int status);
const char *as_status_name(int status);
const char *action_result_name(int action);
// 0 "accept" or "scan", 1 "defer", 2 "discard", 3 anything else.
int action_result_from_text(const char *text);
const char *file_access_kind_name(int kind);
const char *scan_outcome_name(unsigned outcome);

// Class 0 clean (detail 1 cleaned 201, 2 deleted 202, else 200), 10 found
// 300, 100 or -1 not scanned 400. Another class is not scanned (400) and
// reported with an event.
int av_status_from_engine(int engine_class, int detail);

// The proxy agent's client components.
const char *id_name_lookup(int id);           // component name, or null
const char *proxy_group_of_id(int id);        // "proxy_web"/"proxy_email", or null
int proxy_component_id(const char *name);     // 0 when unknown or null
bool proxy_component_known(const char *name);
int proxy_group_first_id(const char *group);  // 0 when unknown
bool proxy_is_group_name(const char *text);
bool proxy_is_proxy_name(const char *text);   // exactly "proxy"

// The event-log message id that names a getaddrinfo error; EAI_SYSTEM is
// named through the current errno.
u32 gai_error_to_event(int error);
