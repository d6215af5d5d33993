# Cross build for another Linux machine with Debian's cross compilers, taken
# in by a toolchain file that sets KESTRIN_CROSS_TRIPLE (aarch64-linux-gnu),
# CMAKE_SYSTEM_PROCESSOR and KESTRIN_QEMU (qemu-aarch64); the preset names in
# KESTRIN_QEMU_CPU the processor that qemu emulates (cortex-a53), the oldest
# one the build is meant for, so that an instruction it lacks fails the tests.
# Use it with
# KESTRIN_STATIC: kestrin and the unit tests, which link the same hardened
# static libraries, are then static, and run under qemu-user without a root
# for the target's shared libraries (qemu's -L would show that root to the
# programs in place of the real /).
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_C_COMPILER NAMES ${KESTRIN_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KESTRIN_CROSS_TRIPLE}-g++ REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRIN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KESTRIN_QEMU_PROGRAM NAMES ${KESTRIN_QEMU})
if(KESTRIN_QEMU_PROGRAM AND NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRIN_QEMU_PROGRAM})
  if(KESTRIN_QEMU_CPU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${KESTRIN_QEMU_CPU})
  endif()
endif()
