// The stand-in camera as a module library, for ek-runtime.

#include "sync_test_camera.hpp"

#include "ek-sdk/module_statics.hpp"

EK_REGISTER_MODULE_CLASS(ek::test::SyncTestCamera)
