// How much of an answer its connection's socket may hold before it goes
// out to the client.
#pragma once

#include <cstddef>

#include "internal/httpd/httpd.h"

namespace httpd {

// From this answer's first write on, for the rest of the connection, its
// socket takes no more than about bytes that have not yet gone out to the
// client (TCP_NOTSENT_LOWAT): a write ends, and Deferred::
// CompleteHereThenSend's hook runs, only once all but that many of its
// bytes are on their way, instead of once the kernel has queued them all.
// For answers whose bytes in flight the caller bounds. 0 leaves the socket
// as it is; a recorder ignores it.
void LimitUnsent(Response& w, std::size_t bytes);

}  // namespace httpd
