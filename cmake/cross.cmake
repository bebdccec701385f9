# Any 32-bit ARM Linux cross toolchain: Debian's (armhf, armel presets) or a
# board vendor's. Set on the cmake command line (or in a preset):
#   CAMTOOLS_CROSS_PREFIX  compiler prefix, with a path if not on PATH
#                          (arm-linux-gnueabi-, /opt/x/bin/arm-x-linux-gnueabi-)
#   CAMTOOLS_SYSROOT       optional: the target's root (C library, SQLite, fuse3)
#   CAMTOOLS_CPU_FLAGS     optional: CPU and float ABI flags for every compile
#                          and link (-march=armv5te -mfloat-abi=soft)
#   CAMTOOLS_TARGET_LIBS   optional: unpacked target packages (usr/include,
#                          usr/lib/<triplet>) searched before the rest
#   CAMTOOLS_QEMU_CPU      optional: the CPU model qemu-user runs the tests on
# Tests run under qemu-user, called explicitly since binfmt is not set up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

# try_compile projects read this file again: hand the settings down.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  CAMTOOLS_CROSS_PREFIX CAMTOOLS_SYSROOT CAMTOOLS_CPU_FLAGS CAMTOOLS_TARGET_LIBS CAMTOOLS_QEMU_CPU)

if(NOT CAMTOOLS_CROSS_PREFIX)
  message(FATAL_ERROR "cross.cmake: set CAMTOOLS_CROSS_PREFIX (e.g. -DCAMTOOLS_CROSS_PREFIX=arm-linux-gnueabi-)")
endif()
set(CMAKE_C_COMPILER ${CAMTOOLS_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${CAMTOOLS_CROSS_PREFIX}g++)
if(CAMTOOLS_SYSROOT)
  set(CMAKE_SYSROOT ${CAMTOOLS_SYSROOT})
endif()
if(CAMTOOLS_CPU_FLAGS)
  string(JOIN " " flags ${CAMTOOLS_CPU_FLAGS})
  set(CMAKE_C_FLAGS_INIT "${flags}")
  set(CMAKE_CXX_FLAGS_INIT "${flags}")
endif()

# Debian's cross compilers name their multiarch triplet (the libraries are
# under /usr/lib/<triplet>, the C library under /usr/<triplet>); a vendor
# compiler usually names none and brings its own sysroot.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
  OUTPUT_VARIABLE CAMTOOLS_TRIPLET OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND ${CMAKE_C_COMPILER} ${CAMTOOLS_CPU_FLAGS} -print-sysroot
  OUTPUT_VARIABLE compiler_sysroot OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(CAMTOOLS_TRIPLET)
  set(CMAKE_LIBRARY_ARCHITECTURE ${CAMTOOLS_TRIPLET})
endif()

# Where the target's C library is, for qemu-user's -L.
if(CAMTOOLS_SYSROOT)
  set(CAMTOOLS_TARGET_ROOT ${CAMTOOLS_SYSROOT})
elseif(compiler_sysroot AND NOT compiler_sysroot STREQUAL "/")
  set(CAMTOOLS_TARGET_ROOT ${compiler_sysroot})
elseif(CAMTOOLS_TRIPLET)
  set(CAMTOOLS_TARGET_ROOT /usr/${CAMTOOLS_TRIPLET})
else()
  message(FATAL_ERROR "cross.cmake: ${CMAKE_C_COMPILER} names no sysroot: set CAMTOOLS_SYSROOT")
endif()

# Host libraries are under /usr/lib/x86_64-linux-gnu and so are never
# searched; "/" stays for Debian's multiarch packages (/usr/lib/<triplet>).
set(CMAKE_FIND_ROOT_PATH ${CAMTOOLS_TARGET_LIBS} ${CAMTOOLS_TARGET_ROOT})
if(CAMTOOLS_TRIPLET)
  list(APPEND CMAKE_FIND_ROOT_PATH /)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(pkgconfig "")
foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
  list(APPEND pkgconfig ${root}/usr/lib/${CAMTOOLS_TRIPLET}/pkgconfig ${root}/usr/lib/pkgconfig)
endforeach()
list(APPEND pkgconfig /usr/share/pkgconfig)
list(JOIN pkgconfig ":" pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${pkgconfig})

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static -L ${CAMTOOLS_TARGET_ROOT})
if(CAMTOOLS_QEMU_CPU)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${CAMTOOLS_QEMU_CPU})
endif()
# Shared libraries (libsqlite3.so.0) and gconv modules from the unpacked packages.
set(ld_path "")
foreach(root IN LISTS CAMTOOLS_TARGET_LIBS)
  list(APPEND ld_path ${root}/usr/lib/${CAMTOOLS_TRIPLET} ${root}/lib/${CAMTOOLS_TRIPLET})
  if(IS_DIRECTORY ${root}/usr/lib/${CAMTOOLS_TRIPLET}/gconv)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E GCONV_PATH=${root}/usr/lib/${CAMTOOLS_TRIPLET}/gconv)
  endif()
endforeach()
if(ld_path)
  list(JOIN ld_path ":" ld_path)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${ld_path})
endif()
