# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the POSIX thread variant, whose
# libstdc++ has std::thread) and runs what it builds under Wine.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DORDELT_MINGW_PREFIXES="$(scripts/windows-deps)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

# The libraries scripts/windows-deps cross-built, a prefix each; the try_compile projects CMake
# makes along the way read this file again and need the same list.
set(ORDELT_MINGW_PREFIXES "${ORDELT_MINGW_PREFIXES}" CACHE STRING
    "Prefixes of the libraries cross-built for Windows (scripts/windows-deps prints them)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORDELT_MINGW_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple} ${ORDELT_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib is Debian's mingw-w64 build under /usr/x86_64-w64-mingw32, which has a DLL beside the
# static library: FindZLIB takes the static one, here and in the libraries windows-deps builds.
set(ZLIB_USE_STATIC_LIBS ON)

# The runtime libraries go into each executable, so that it runs without DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(ORDELT_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ORDELT_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ORDELT_WINE64}")
endif()
