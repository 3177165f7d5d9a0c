# ek_usb: what a target holding the USB device layer (include/ek-processing/io/camera/usb_device.hpp) links: libusb
# (Debian's libusb-1.0-0-dev) and, in builds with EK_USB_SIMULATION, the simulated USB bus, which the layer then
# uses when the environment names a scenario. Camera modules list it in ek_add_module(... LIBRARIES ek_usb).
if(NOT TARGET ek_usb)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(EK_LIBUSB REQUIRED IMPORTED_TARGET GLOBAL libusb-1.0)

  add_library(ek_usb INTERFACE)
  target_link_libraries(ek_usb INTERFACE PkgConfig::EK_LIBUSB ek_processing)
  if(EK_USB_SIMULATION)
    target_link_libraries(ek_usb INTERFACE ek_usb_simulator)
    target_compile_definitions(ek_usb INTERFACE EK_USB_SIMULATION)
  endif()
endif()
