// Locks and their order: docs/locking.md.

#include "deferred_requests.hpp"

#include "logger.hpp"
#include "main_data.hpp"

#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/portable.h"
#include "ek-sdk/thread_annotations.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

namespace ek::DeferredRequests {

namespace {

class RequestQueue {
public:
    RequestQueue() {
        // Constructed after the runtime data, so destroyed (and the thread ended) before it.
        MainData::getGlobal();
    }

    ~RequestQueue() { shutdown(); }

    RequestQueue(const RequestQueue &) = delete;
    RequestQueue &operator=(const RequestQueue &) = delete;

    void post(std::function<void()> request) {
        MutexLock lock(mutex);
        pending.push_back(std::move(request));
        if (!worker.joinable() && !stopping) {
            worker = std::thread([this] { run(); });
        }
        wake.notify_one();
    }

    void flush() {
        WriteLock globalLock(MainData::modulesLock);
        applyPending();
    }

    void shutdown() {
        // Once `stopping` is set nothing starts the worker any more: it is taken out to be joined (unless this is
        // the worker itself).
        std::thread stopped;
        {
            MutexLock lock(mutex);
            stopping = true;
            pending.clear();
            if (worker.get_id() != std::this_thread::get_id()) {
                stopped.swap(worker);
            }
        }
        wake.notify_all();
        if (stopped.joinable()) {
            stopped.join();
        }
    }

private:
    void run() {
        LoggerInternal::set(nullptr);
        portable_thread_set_name("EkDeferred");

        for (;;) {
            {
                MutexLock lock(mutex);
                lock.wait(wake, [this]() EK_REQUIRES(mutex) { return stopping || !pending.empty(); });
                if (stopping) {
                    return;
                }
            }
            WriteLock globalLock(MainData::modulesLock);
            applyPending();
        }
    }

    // Global lock held by the caller.
    void applyPending() {
        std::deque<std::function<void()>> batch;
        {
            MutexLock lock(mutex);
            batch.swap(pending);
        }
        for (auto &request : batch) {
            try {
                request();
            } catch (const std::exception &failure) {
                Log(logLevel::ERROR, "Deferred request failed: '{:s} :: {:s}'.", exceptionTypeName(failure),
                    failure.what());
            }
        }
    }

    // Taken after the global lock: the request thread takes that first.
    Mutex mutex EK_ACQUIRED_AFTER(MainData::modulesLock);
    std::condition_variable wake;
    std::deque<std::function<void()>> pending EK_GUARDED_BY(mutex);
    bool stopping EK_GUARDED_BY(mutex) = false;
    std::thread worker EK_GUARDED_BY(mutex);
};

RequestQueue &queue() {
    static RequestQueue requests;
    return requests;
}

} // namespace

void post(std::function<void()> request) {
    queue().post(std::move(request));
}

void flush() {
    queue().flush();
}

void shutdown() {
    queue().shutdown();
}

} // namespace ek::DeferredRequests
