# Cross-builds for 64-bit Arm Linux with Debian's cross compiler (crossbuild-essential-arm64)
# against the arm64 builds of the libraries (scripts/install-deps.sh --cross-arm64), which
# Debian's multiarch layout puts where this compiler looks. Test programs run under user-mode
# QEMU, called by CTest and by test discovery: no binfmt handler is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the arm64 libraries")

find_program(KORVEL_QEMU_AARCH64 qemu-aarch64-static)
if(KORVEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVEL_QEMU_AARCH64})
endif()
