# Cross build for the terminal: 32-bit ARMv7, hard-float, Linux.
#
# Compilers from Debian's g++-arm-linux-gnueabihf. Libraries and headers of
# the target come from two places: the C and C++ runtime of the cross
# toolchain in /usr/arm-linux-gnueabihf, and the folder KBT_ARMHF_SYSROOT
# holding Debian's armhf packages unpacked by scripts/armhf-sysroot.sh
# (default: <build dir>/sysroot).
#
# Executables of the build (tests, test discovery) run under qemu-arm-static
# through scripts/qemu-armhf.sh.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(KBT_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KBT_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KBT_ARMHF_TRIPLE}-g++)

if(NOT KBT_ARMHF_SYSROOT)
  if(DEFINED ENV{KBT_ARMHF_SYSROOT})
    set(KBT_ARMHF_SYSROOT "$ENV{KBT_ARMHF_SYSROOT}")
  else()
    set(KBT_ARMHF_SYSROOT "${CMAKE_BINARY_DIR}/sysroot")
  endif()
  set(KBT_ARMHF_SYSROOT "${KBT_ARMHF_SYSROOT}" CACHE PATH
      "Folder with the unpacked armhf packages (scripts/armhf-sysroot.sh)")
endif()
# try_compile projects read this file again with a build dir of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KBT_ARMHF_SYSROOT)
if(NOT EXISTS "${KBT_ARMHF_SYSROOT}/usr/include/nanomsg/nn.h")
  message(FATAL_ERROR "No armhf sysroot at ${KBT_ARMHF_SYSROOT}: "
                      "run scripts/armhf-sysroot.sh ${KBT_ARMHF_SYSROOT} first")
endif()

set(KBT_ARMHF_RUNTIME /usr/${KBT_ARMHF_TRIPLE})
set(KBT_ARMHF_LIBDIRS
    "${KBT_ARMHF_SYSROOT}/usr/lib/${KBT_ARMHF_TRIPLE}" "${KBT_ARMHF_SYSROOT}/lib/${KBT_ARMHF_TRIPLE}")

set(CMAKE_FIND_ROOT_PATH "${KBT_ARMHF_SYSROOT}" "${KBT_ARMHF_RUNTIME}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The unpacked libraries depend on each other (ICU); let the linker find
# those dependencies without adding them to the link line.
foreach(dir ${KBT_ARMHF_LIBDIRS})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
endforeach()

# pkg-config looks at the armhf .pc files only and prefixes their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KBT_ARMHF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${KBT_ARMHF_SYSROOT}/usr/lib/${KBT_ARMHF_TRIPLE}/pkgconfig:${KBT_ARMHF_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# scripts/qemu-armhf.sh runs qemu-arm-static with the right prefix and
# library path, and tells the guest how to start further ARM programs.
get_filename_component(_kbt_qemu_wrapper "${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu-armhf.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_kbt_qemu_wrapper};--sysroot;${KBT_ARMHF_SYSROOT}")
unset(_kbt_qemu_wrapper)
