# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, so that
# std::thread, std::mutex and std::jthread work). Everything the compiler runtime brings
# (libgcc, libstdc++, winpthread) is linked statically: the executables need only the DLLs
# of Windows itself, which is also what lets them run under Wine straight from the build tree.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Windows programs built here run under Wine (ctest, add_test commands).
find_program(VELMARIN_WINE wine)
if(VELMARIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMARIN_WINE})
endif()
