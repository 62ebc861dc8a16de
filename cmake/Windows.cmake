# The Windows build (mingw-w64, cross-compiled with
# cmake/mingw-w64-x86_64.cmake): the runtime DLLs beside the programs, the
# tests run under Wine, GoogleTest from sources. (Crypto on Windows is
# libgcrypt: VTKM_CRYPTO in the top-level list.)
# Included by the top-level list when WIN32.

# Unicode Win32 calls (CreateFileW ...) by default, no min/max macros, and no
# Vista-era gaps in the declarations the platform layer uses.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)

# The runtime DLLs every program needs and Windows does not ship, copied
# beside the programs in bin/ so that they run from there (under Wine or on
# Windows) without a PATH or WINEPATH. The C++ runtime is shared, not linked
# statically: the exported C++ interfaces pass std::wstring and throw
# exceptions across the DLL boundary, which needs one copy of libstdc++ (its
# allocator, type information and unwinder) in the process.
set(vtkm_runtime_dlls libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
set(VTKM_RUNTIME_DLL_PATHS "")
foreach(dll IN LISTS vtkm_runtime_dlls)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "the compiler's ${dll} was not found")
  endif()
  list(APPEND VTKM_RUNTIME_DLL_PATHS ${found})
endforeach()
foreach(dll libgcrypt-20.dll libgpg-error-0.dll zlib1.dll)
  string(MAKE_C_IDENTIFIER ${dll} var)
  find_file(VTKM_DLL_${var} ${dll} PATHS ${CMAKE_FIND_ROOT_PATH} PATH_SUFFIXES bin lib NO_CMAKE_FIND_ROOT_PATH)
  if(VTKM_DLL_${var})
    list(APPEND VTKM_RUNTIME_DLL_PATHS ${VTKM_DLL_${var}})
  elseif(NOT dll STREQUAL "zlib1.dll")
    message(FATAL_ERROR "${dll} was not found (libgcrypt-mingw-w64-dev)")
  endif()
endforeach()
file(COPY ${VTKM_RUNTIME_DLL_PATHS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# Wine runs what the build makes (ctest, GoogleTest discovery). Its prefix
# lives inside the build folder; scripts/test-windows.sh creates it once
# before the tests start, so parallel tests do not race to create it.
# cmake/wine-run.sh keeps ctest's pipes away from the Windows processes a
# program leaves behind.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(VTKM_WINEPREFIX ${PROJECT_BINARY_DIR}/wine)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 VTKM_WINE_BINARY)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh env WINEPREFIX=${VTKM_WINEPREFIX} WINEDEBUG=-all ${VTKM_WINE_BINARY})
endif()

# GoogleTest for Windows, built from Debian's sources (package googletest),
# with the targets named as find_package(GTest) names them.
set(VTKM_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
function(vtkm_googletest_from_sources)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VTKM_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(target gtest gtest_main gmock gmock_main)
    # Not our code: no -Wpedantic noise from it.
    target_compile_options(${target} PRIVATE -w)
  endforeach()
  if(NOT TARGET GTest::gmock)
    add_library(GTest::gmock ALIAS gmock)
  endif()
endfunction()
