// The process's one libcurl multi handle, driven by a thread of its own.
//
// Every request of the registry client runs on it, so requests to one
// server share a connection: over HTTP/2 several go at once as streams of
// the same connection (a request that starts while that connection is still
// being opened waits for it, given CURLOPT_PIPEWAIT), instead of each
// paying a TCP and TLS handshake of its own; over HTTP/1.1 an idle
// connection is reused and a busy one is not. A transfer run through the
// easy interface cannot do this: each has a multi handle of its own, and
// libcurl multiplexes only within one.
//
// Thread-safe. The transfers' callbacks (headers, body, progress) run on the
// driving thread, one at a time; a callback that blocks holds up every
// transfer. The thread is started on first use and stopped, with its
// connections closed, when the process exits.
#pragma once

#include <curl/curl.h>

namespace vex::registry {

// Runs a prepared easy handle to completion on the shared multi handle and
// returns its result; blocks the calling thread meanwhile. The handle must
// not be used elsewhere until this returns. CURLE_FAILED_INIT when the
// multi handle or its thread could not be made.
CURLcode PerformShared(CURL* easy);

}  // namespace vex::registry
