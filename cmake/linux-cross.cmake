# Cross build for another Linux machine with Debian's cross compilers, taken
# in by a toolchain file that sets KESTRIN_CROSS_TRIPLE (aarch64-linux-gnu),
# CMAKE_SYSTEM_PROCESSOR and KESTRIN_DEBIAN_ARCH (arm64). The tests run under
# the qemu-user program and on the processor that tools/boards names for that
# architecture (qemu-aarch64, cortex-a53): the oldest one the build is meant
# for, so that an instruction it lacks fails the tests. KESTRIN_QEMU_CPU set
# on the command line names another processor. Use it with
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

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../tools/boards kestrin_board REGEX "^${KESTRIN_DEBIAN_ARCH} ")
if(NOT kestrin_board)
  message(FATAL_ERROR "tools/boards has no line for ${KESTRIN_DEBIAN_ARCH}")
endif()
string(REGEX REPLACE " +" ";" kestrin_board "${kestrin_board}")
list(GET kestrin_board 1 KESTRIN_QEMU)
if(NOT KESTRIN_QEMU_CPU)
  list(GET kestrin_board 2 KESTRIN_QEMU_CPU)
endif()
find_program(KESTRIN_QEMU_PROGRAM NAMES ${KESTRIN_QEMU})
if(KESTRIN_QEMU_PROGRAM AND NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRIN_QEMU_PROGRAM})
  if(KESTRIN_QEMU_CPU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${KESTRIN_QEMU_CPU})
  endif()
endif()
