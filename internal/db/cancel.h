// Cancelling a running statement through libpq's public API, under a bound.
//
// Where libpq is 17 or newer (PQlibVersion at run time), the request goes
// through its non-blocking cancel connection (PQcancelCreate, PQcancelStart,
// PQcancelPoll): called directly when the headers of the build declare them,
// looked up in the loaded libpq otherwise, so that a build against an older
// libpq still uses them when run with a newer one. Below 17, the blocking
// PQcancel runs on a helper thread and the caller waits for it at most the
// bound; a helper still blocked then (a server that accepts the request and
// never closes it) is left to finish on its own and owns everything it uses.
//
// Thread safety: cancelStatement may be called from any thread for a PGconn
// that the caller owns; it does not touch the PGconn after it returns.
#pragma once

#include <chrono>

typedef struct pg_conn PGconn;

namespace db {

// How a cancel request went out.
enum class CancelPath {
  Async,     // libpq's non-blocking cancel connection (libpq 17 and newer)
  Blocking,  // PQcancel on a helper thread (older libpq)
};

// The path this process uses, decided once from the libpq it runs with.
CancelPath cancelPath();

// Sends a cancel request for the statement running on `pg` and waits until
// the server has taken it (it closes the request's connection), at most
// `bound`. True when the request was delivered in time; false when it could
// not be sent, failed, or the bound passed first.
bool cancelStatement(PGconn* pg, std::chrono::milliseconds bound);

}  // namespace db
