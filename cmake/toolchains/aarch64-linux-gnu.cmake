# 64-bit Arm Linux through Debian's cross compiler, against the sysroot that
# scripts/arm64-sysroot.sh unpacks. The compiler brings the C and C++ libraries; the sysroot holds
# the other libraries, and the run-time ones that the emulator runs the programs against.
# QAVREN_SYSROOT names the sysroot.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QAVREN_SYSROOT)

if(NOT QAVREN_SYSROOT)
    message(FATAL_ERROR "Set QAVREN_SYSROOT to the arm64 sysroot (scripts/arm64-sysroot.sh).")
endif()

# Libraries, headers and packages come from the sysroot; programs run at build time, such as
# flatc, from the host.
set(CMAKE_FIND_ROOT_PATH ${QAVREN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The linker finds the libraries that the sysroot's libraries need in turn.
foreach(folder ${QAVREN_SYSROOT}/usr/lib/aarch64-linux-gnu ${QAVREN_SYSROOT}/lib/aarch64-linux-gnu)
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${folder}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${folder}")
endforeach()

# CTest, test discovery and the tests' own child programs run the arm64 programs through this.
find_program(QAVREN_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QAVREN_QEMU} -L ${QAVREN_SYSROOT})
