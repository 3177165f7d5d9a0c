// The recording tests' stand-in camera as a module library, for the recorder's runs inside ek-runtime.

#include "recording_test_source.hpp"

EK_REGISTER_MODULE_CLASS(ek::test::RecordingTestSource)
