# Cross build for 32-bit ARM (hard float) Linux; tests under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KESTRIN_CROSS_TRIPLE arm-linux-gnueabihf)
set(KESTRIN_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
