# Cross-builds for Debian arm64 with Debian's cross toolchain (crossbuild-essential-arm64) and the
# multiarch :arm64 development packages, which install beside the host's under /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
# Built programs run under user-mode emulation; libc6:arm64 puts the arm64 loader where they look.
find_program(KB_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(KB_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KB_QEMU_AARCH64})
endif()
