// The camera chain's lock order (docs/locking.md) as the thread-safety check enforces it, for a camera module over
// each device class: the chain taken whole in its order is accepted, and every row takes one pair of it the other way
// round and must be refused. Read by the check only (lock_order_probe.hpp).

#include "lock_order_probe.hpp"

#include "cameras/common/camera_module.hpp"

#include "ek-processing/io/camera/orlith.hpp"
#include "ek-processing/io/camera/pelgrin.hpp"
#include "ek-processing/io/camera/pelgrin_m.hpp"
#include "ek-processing/io/camera/quarl.hpp"
#include "ek-processing/io/camera/tarin.hpp"

namespace camera_lock_order {

using ek::test::Hold;
using ek_runtime::CameraModule;

// The device classes keep their USB layer's locks to themselves; the modules below reach them through these.
template <typename Device>
struct Exposed : Device {
    using Device::dataTransfersMutex;
    using Device::loggerLock;
    using Device::usbThreadMutex;
};

// QUARL's chain goes on past the USB layer's locks, so two inner ones are made public here on top
// of the three from Exposed.
struct QuarlLocks : Exposed<ek::io::camera::QUARL> {
    using QUARL::dataLock;
    using QUARL::packetBuffers;
};

// The module's lock and the device's outermost lock are two mutexes that both go by the name
// configLock, which makes this chain five locks deep.
struct Tarin : CameraModule<Exposed<ek::io::camera::TARIN>> {
    // Each Hold lives to the end of the function, so at the last line all five locks are held
    // together; the locals are destroyed in reverse, innermost first.
    void chainInOrder() {
        const Hold module(configLock);
        const Hold own(device.outermostLock());
        const Hold thread(device.usbThreadMutex);
        const Hold data(device.dataTransfersMutex);
        const Hold logger(device.loggerLock);
    }

    // The two locks of a row stand in chain order, outer before inner, and their names follow in
    // the same order. A pair need not be adjacent: moduleLogger joins the first lock with the
    // fifth. The name configLock covers both the module's lock and the one behind outermostLock().
    EK_REFUSED(moduleDevice, configLock, device.outermostLock(), "configLock", "configLock")
    EK_REFUSED(moduleThread, configLock, device.usbThreadMutex, "configLock", "usbThreadMutex")
    EK_REFUSED(moduleData, configLock, device.dataTransfersMutex, "configLock", "dataTransfersMutex")
    EK_REFUSED(moduleLogger, configLock, device.loggerLock, "configLock", "loggerLock")
    EK_REFUSED(deviceThread, device.outermostLock(), device.usbThreadMutex, "configLock", "usbThreadMutex")
    EK_REFUSED(deviceData, device.outermostLock(), device.dataTransfersMutex, "configLock", "dataTransfersMutex")
    EK_REFUSED(threadData, device.usbThreadMutex, device.dataTransfersMutex, "usbThreadMutex", "dataTransfersMutex")
    EK_REFUSED(dataLogger, device.dataTransfersMutex, device.loggerLock, "dataTransfersMutex", "loggerLock")
};

// The order is Tarin's without a logger lock at the end, so four locks are taken.
struct Pelgrin : CameraModule<Exposed<ek::io::camera::Pelgrin>> {
    void chainInOrder() {
        const Hold module(configLock);
        const Hold own(device.outermostLock());
        const Hold thread(device.usbThreadMutex);
        const Hold data(device.dataTransfersMutex);
    }

    EK_REFUSED(moduleDevice, configLock, device.outermostLock(), "configLock", "configLock")
    EK_REFUSED(deviceThread, device.outermostLock(), device.usbThreadMutex, "configLock", "usbThreadMutex")
};

struct Quarl : CameraModule<QuarlLocks> {
    void chainInOrder() {
        const Hold module(configLock);
        const Hold own(device.outermostLock());
        const Hold thread(device.usbThreadMutex);
        const Hold data(device.dataTransfersMutex);
        const Hold filter(device.dataLock);
        // The innermost of the six locks belongs to packetBuffers itself and is reached through
        // capability(); the filterBuffers row knows it as mutex_.
        const Hold buffers(device.packetBuffers.capability());
    }

    EK_REFUSED(moduleDevice, configLock, device.outermostLock(), "configLock", "configLock")
    EK_REFUSED(moduleFilter, configLock, device.dataLock, "configLock", "dataLock")
    EK_REFUSED(deviceThread, device.outermostLock(), device.usbThreadMutex, "configLock", "usbThreadMutex")
    EK_REFUSED(deviceFilter, device.outermostLock(), device.dataLock, "configLock", "dataLock")
    EK_REFUSED(threadFilter, device.usbThreadMutex, device.dataLock, "usbThreadMutex", "dataLock")
    EK_REFUSED(filterBuffers, device.dataLock, device.packetBuffers.capability(), "dataLock", "mutex_")
};

struct PelgrinM : CameraModule<Exposed<ek::io::camera::PelgrinM>> {
    void chainInOrder() {
        const Hold module(configLock);
        // For this device outermostLock() is the lock named cropLock, so the moduleCrop row can
        // tell the two sides apart by name.
        const Hold crop(device.outermostLock());
        const Hold thread(device.usbThreadMutex);
        const Hold data(device.dataTransfersMutex);
    }

    EK_REFUSED(moduleCrop, configLock, device.outermostLock(), "configLock", "cropLock")
    EK_REFUSED(moduleThread, configLock, device.usbThreadMutex, "configLock", "usbThreadMutex")
    EK_REFUSED(cropThread, device.outermostLock(), device.usbThreadMutex, "cropLock", "usbThreadMutex")
};

struct Orlith : CameraModule<Exposed<ek::io::camera::Orlith>> {
    void chainInOrder() {
        const Hold module(configLock);
        // Here outermostLock() is usbThreadMutex itself, as the moduleThread row names it. Holding
        // device.usbThreadMutex as a further step would take the same mutex twice, so this chain
        // has one lock fewer than Tarin's.
        const Hold thread(device.outermostLock());
        const Hold data(device.dataTransfersMutex);
        const Hold logger(device.loggerLock);
    }

    EK_REFUSED(moduleThread, configLock, device.outermostLock(), "configLock", "usbThreadMutex")
    EK_REFUSED(moduleData, configLock, device.dataTransfersMutex, "configLock", "dataTransfersMutex")
};

} // namespace camera_lock_order
