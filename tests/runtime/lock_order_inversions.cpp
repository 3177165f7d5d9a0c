// The runtime's lock order (docs/locking.md) as the thread-safety check enforces it, for the locks outside a module's
// private state: the global lock comes before an input's queue-room mutex and a module's data-available mutex, which
// a commit takes under its read side. Each chain taken in its order is accepted; every row takes a pair the other way
// round and must be refused. Read by the check only (lock_order_probe.hpp).

#include "lock_order_probe.hpp"

#include "main_data.hpp"
#include "module.hpp"

namespace runtime_lock_order {

using ek::MainData;
using ek::test::Hold;

struct Commit {
    ek::DataAvailable dataAvailable;
    ek::QueueRoom room;

    void chainsInOrder() {
        {
            const Hold global(MainData::modulesLock);
            const Hold consumer(dataAvailable.mutex);
        }
        const Hold global(MainData::modulesLock);
        const Hold input(room.mutex);
    }

    EK_REFUSED(globalConsumer, MainData::modulesLock, dataAvailable.mutex, "modulesLock", "mutex")
    EK_REFUSED(globalInput, MainData::modulesLock, room.mutex, "modulesLock", "mutex")
};

} // namespace runtime_lock_order
