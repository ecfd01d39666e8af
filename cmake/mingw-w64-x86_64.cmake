# Cross-build for 64-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEXA_MINGW_TRIPLE x86_64-w64-mingw32)
# The POSIX thread model: the win32 one of GCC 12 has no std::thread or std::mutex.
find_program(CMAKE_CXX_COMPILER NAMES ${VEXA_MINGW_TRIPLE}-g++-posix ${VEXA_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${VEXA_MINGW_TRIPLE}-gcc-posix ${VEXA_MINGW_TRIPLE}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${VEXA_MINGW_TRIPLE}-windres windres)

# Libraries and packages of the target only; programs of the build machine.
# VEXA_WINDOWS_PREFIX holds what was built for Windows beside the tree (GoogleTest).
set(CMAKE_FIND_ROOT_PATH /usr/${VEXA_MINGW_TRIPLE} ${VEXA_WINDOWS_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXA_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wide-character Windows API throughout; paths are UTF-16 on this side.
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -DNOMINMAX -D_WIN32_WINNT=0x0601")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")

# Test programs run under Wine on the build machine.
find_program(VEXA_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(VEXA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXA_WINE})
endif()

# The tests need GoogleTest built for Windows (tests/stages/40-windows.sh
# builds it and names it in VEXA_WINDOWS_PREFIX); without it the programs
# alone are built.
if(NOT VEXA_WINDOWS_PREFIX AND NOT DEFINED CACHE{VEXA_BUILD_TESTS})
  set(VEXA_BUILD_TESTS OFF CACHE BOOL "Build the tests")
endif()
