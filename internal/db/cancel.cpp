/*
 * Asks the server to stop a running statement, by one of two routes that share a single deadline.
 * The libpq entry points are gathered once per process into a table, and a complete table selects
 * the polled route, which runs wholly on the calling thread. Otherwise a detached thread makes the
 * blocking call and reports through a mutex-guarded state that both threads hold by shared_ptr.
 */
#include "internal/db/cancel.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/mutex.h"

namespace db {
namespace {

using base::Clock;

constexpr int kAsyncCancelVersion = 170000;

#ifdef LIBPQ_HAS_ASYNC_CANCEL
using CancelConn = PGcancelConn;
#else
// libpq's public, opaque handle of a cancel connection (libpq 17 and newer).
struct pg_cancel_conn;
using CancelConn = pg_cancel_conn;
#endif

// libpq's non-blocking cancel functions, as this process reaches them.
struct AsyncCancelAPI {
  CancelConn* (*create)(PGconn*) = nullptr;
  int (*start)(CancelConn*) = nullptr;
  PostgresPollingStatusType (*poll)(CancelConn*) = nullptr;
  int (*socket)(const CancelConn*) = nullptr;
  void (*finish)(CancelConn*) = nullptr;
  // All or nothing: a single null pointer sends every cancel down the blocking route.
  bool usable() const { return create && start && poll && socket && finish; }
};

template <class Fn>
void resolve(Fn& fn, const char* name) {
  // dlsym yields null for a symbol that is not loaded, which usable() then reports.
  fn = reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

AsyncCancelAPI loadAsyncCancel() {
  AsyncCancelAPI api;
  if (PQlibVersion() < kAsyncCancelVersion) return api;
#ifdef LIBPQ_HAS_ASYNC_CANCEL
  api.create = &PQcancelCreate;
  api.start = &PQcancelStart;
  api.poll = &PQcancelPoll;
  api.socket = &PQcancelSocket;
  api.finish = &PQcancelFinish;
#else
  resolve(api.create, "PQcancelCreate");
  resolve(api.start, "PQcancelStart");
  resolve(api.poll, "PQcancelPoll");
  resolve(api.socket, "PQcancelSocket");
  resolve(api.finish, "PQcancelFinish");
#endif
  return api;
}

const AsyncCancelAPI& asyncCancel() {
  static const AsyncCancelAPI api = loadAsyncCancel();
  return api;
}

// Drives a cancel connection until the server has closed it, or `until`.
bool cancelAsync(const AsyncCancelAPI& api, PGconn* pg, Clock::time_point until) {
  // Releases the cancel connection on every return path below.
  struct Finisher {
    const AsyncCancelAPI& api;
    CancelConn* c;
    ~Finisher() {
      if (c != nullptr) api.finish(c);
    }
  } cc{api, api.create(pg)};
  if (cc.c == nullptr || api.start(cc.c) == 0) return false;
  // libpq's polling protocol starts as if the last poll had asked to write.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) return true;
    if (st == PGRES_POLLING_FAILED) return false;
    const int fd = api.socket(cc.c);
    if (fd < 0) return false;
    // Recomputed on each pass, so EINTR cannot extend the wait. The cast truncates: with 0.9 ms
    // remaining, left is 0 and the cancel counts as failed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) st = api.poll(cc.c);
  }
}

// What the caller and the helper that runs PQcancel share. The helper owns
// one reference, so the state outlives a caller that stopped waiting.
struct BlockingCancel {
  base::Mutex mu;
  base::CondVar changed;
  bool done GUARDED_BY(mu) = false;
  bool sent GUARDED_BY(mu) = false;
};

bool cancelBlocking(PGconn* pg, Clock::time_point until) {
  PGcancel* raw = PQgetCancel(pg);
  if (raw == nullptr) return false;
  auto state = std::make_shared<BlockingCancel>();
  try {
    std::thread([state, raw] {
      char errbuf[256];
      const bool ok = PQcancel(raw, errbuf, sizeof errbuf) == 1;
      // The helper frees the handle itself, since the caller may have returned by now.
      PQfreeCancel(raw);
      base::MutexLock lock(state->mu);
      state->done = true;
      state->sent = ok;
      state->changed.notifyAll();
    }).detach();
  } catch (const std::system_error&) {
    // The thread never started, so the handle is still this function's to free.
    PQfreeCancel(raw);
    return false;
  }
  base::MutexLock lock(state->mu);
  while (!state->done && Clock::now() < until) state->changed.waitUntil(state->mu, until);
  // After a timeout done is still false, so the result is false even if the helper delivers the
  // request later.
  return state->done && state->sent;
}

}  // namespace

CancelPath cancelPath() { return asyncCancel().usable() ? CancelPath::Async : CancelPath::Blocking; }

bool cancelStatement(PGconn* pg, std::chrono::milliseconds bound) {
  // Fixed before the route is chosen, so setup time counts against the bound too.
  const auto until = Clock::now() + bound;
  if (const auto& api = asyncCancel(); api.usable()) return cancelAsync(api, pg, until);
  return cancelBlocking(pg, until);
}

}  // namespace db
