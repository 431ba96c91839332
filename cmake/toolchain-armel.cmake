# The board's CPU: a 32-bit ARM926EJ-S (ARMv5TE, soft float, little endian),
# Debian's armel. Uses the cross compiler of Debian's crossbuild-essential-armel
# (arm-linux-gnueabi-gcc/g++) and its libraries under /usr/arm-linux-gnueabi.
#
#   cmake -S . -B build/armel-target --toolchain cmake/toolchain-armel.cmake -DDASHCAM_BOARD=dm368
#   cmake -S . -B build/armel --toolchain cmake/toolchain-armel.cmake -DDASHCAM_HOST_BUILD_DIR=build/host
#
# Programs of such a build run on the PC only under qemu-user (Debian's
# qemu-user): CMAKE_CROSSCOMPILING_EMULATOR is set to it when it is installed,
# so that ctest and test discovery start them through it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv5te)

set(DASHCAM_CROSS_TRIPLE arm-linux-gnueabi)
set(DASHCAM_CROSS_SYSROOT /usr/${DASHCAM_CROSS_TRIPLE} CACHE PATH
    "Where the cross toolchain keeps the board's C and C++ libraries (qemu-arm -L)")

set(CMAKE_C_COMPILER ${DASHCAM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DASHCAM_CROSS_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
# -Wno-psabi: GCC notes that passing some iterators changed in GCC 7.1; it
# only matters when linking against code built by an older compiler, which
# nothing here is.
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft -Wno-psabi")

# Libraries and headers come from the board's side only (the toolchain's own
# and Debian's multiarch armel packages in /usr/lib/arm-linux-gnueabi);
# programs (qemu, generators) from the PC.
set(CMAKE_FIND_ROOT_PATH ${DASHCAM_CROSS_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${DASHCAM_CROSS_TRIPLE})

# Debian's multiarch pkg-config for the board's libraries, where installed;
# otherwise the PC's pkg-config reads only the board's .pc files (Debian's
# multiarch armel packages, e.g. libasound2-dev:armel, put them there).
find_program(DASHCAM_CROSS_PKG_CONFIG NAMES ${DASHCAM_CROSS_TRIPLE}-pkg-config)
if(DASHCAM_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${DASHCAM_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config for the board")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${DASHCAM_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
endif()

find_program(DASHCAM_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(DASHCAM_QEMU_ARM)
  # The toolchain's C and C++ libraries first: the board's libraries from
  # Debian's armel packages (ALSA) bring a C library of their own, of another
  # version than the toolchain's loader, which the loader must not pick up.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DASHCAM_QEMU_ARM} -L ${DASHCAM_CROSS_SYSROOT}
      -E LD_LIBRARY_PATH=${DASHCAM_CROSS_SYSROOT}/lib:/usr/lib/${DASHCAM_CROSS_TRIPLE})
endif()
