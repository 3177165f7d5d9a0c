#pragma once

// Changes that must be made under the write side of the global lock but are discovered where waiting for it
// could deadlock: a configuration listener runs while its node is locked, and a holder of the global lock may
// be waiting for that very node. Such changes are posted here and applied soon after on the runtime's
// request thread, with the write side held and no node lock.
//
// Locks and their order: docs/locking.md.

#include <functional>

namespace ek::DeferredRequests {

// Queues a request; requests run in posting order, each under the write side of the global lock. A request's
// standard exception is logged, never passed on. Never blocks on the global lock.
void post(std::function<void()> request);

// Applies every request posted before the call, on the calling thread if the request thread has not yet taken
// them, and returns when they are done. The caller must hold no node lock and must not hold only the read side
// of the global lock (the write side is fine). The main loop may call it on every tick; tests call it before
// they look at the effect of a change.
void flush();

// Ends the request thread; requests still queued are dropped. Called at process exit; post() afterwards only
// queues.
void shutdown();

} // namespace ek::DeferredRequests
