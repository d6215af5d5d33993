# Cross build for 32-bit ARM (soft float, ARMv5TE and later: Debian's armel)
# Linux, the port that runs on ARMv6 boards (Raspberry Pi 1, Zero, Zero W);
# tests under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KESTRIN_CROSS_TRIPLE arm-linux-gnueabi)
set(KESTRIN_DEBIAN_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
