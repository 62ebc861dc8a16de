# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX threads,
# so std::thread and std::mutex work) and runs what it builds under Wine.
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# scripts/test-windows.sh does this, installs what is missing and sets up
# the Wine prefix and WINEPATH the emulator needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VTKM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VTKM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VTKM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VTKM_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VTKM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine 8's binary is not on the PATH on Debian.
find_program(VTKM_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VTKM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VTKM_WINE})
endif()
