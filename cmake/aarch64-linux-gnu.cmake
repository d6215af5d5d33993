# Cross build for 64-bit ARM Linux; tests under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KESTRIN_CROSS_TRIPLE aarch64-linux-gnu)
set(KESTRIN_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
