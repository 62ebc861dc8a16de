# Refuses an #include that runs against the layer order of the library:
#
#   0 platform/             the operating system; includes only platform/
#   1 base services         services/ (VBase, VDataType, VSynch, VRegistry, TextCodec,
#                           SecretMemory, VExport): platform/ and each other
#   2 FileSystem/           and FileSystem/lowlevel/: the layers below
#   3 file services         services/encryption/, services/serialization/,
#                           services/VEncryptor.h, services/VSerialization.h: the layers below
#   4 KeyManagement/        the layers below
#   tools/                  hosts: tools/ and the installed public headers only
#
# A file may include its own layer and the layers below. Above platform/ no
# file includes a POSIX or Windows system header, except the tool's own
# operating-system files (tools/keymgmt/HostOs.cpp and its Windows twin
# HostOsWindows.cpp) and services/VBase.h, which takes HRESULT, its codes and
# GUID from <winerror.h> and <guiddef.h> on Windows. The public headers are
# read from cmake/Install.cmake, so the two lists cannot drift apart.
#
#   cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
#
# Prints one line "layer violation: <file>: ..." per offence and fails when
# there is any.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers.cmake: pass -DSOURCE_DIR=<source tree>")
endif()

set(system_headers_regex
  "^(unistd|fcntl|dirent|fnmatch|pthread|termios|poll|pwd|grp|dlfcn|glob|libgen|sched|semaphore|spawn|syslog|utime|strings|elf|windows|winbase|winnt|winerror|guiddef|io|direct|shlobj|aclapi|sddl|bcrypt|winreg|ntdef)\\.h$|^(sys|linux|netinet|arpa|asm)/")

# The layer of a file of the tree, by its path; -1 for files outside the
# library's layers (tests, tools, bench and the like).
function(layer_of path out)
  set(layer -1)
  if(path MATCHES "^platform/")
    set(layer 0)
  elseif(path MATCHES "^services/(encryption|serialization)/" OR path MATCHES "^services/(VEncryptor|VSerialization)\\.h$")
    set(layer 3)
  elseif(path MATCHES "^services/[^/]+$")
    set(layer 1)
  elseif(path MATCHES "^FileSystem/")
    set(layer 2)
  elseif(path MATCHES "^KeyManagement/")
    set(layer 4)
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

set(layer_names platform "base services" FileSystem "file services" KeyManagement)

file(READ "${SOURCE_DIR}/cmake/Install.cmake" install_text)
string(REGEX MATCHALL "[A-Za-z]+/[A-Za-z]+\\.h" public_headers "${install_text}")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/platform/*.h" "${SOURCE_DIR}/platform/*.cpp"
  "${SOURCE_DIR}/services/*.h" "${SOURCE_DIR}/services/*.cpp"
  "${SOURCE_DIR}/FileSystem/*.h" "${SOURCE_DIR}/FileSystem/*.cpp"
  "${SOURCE_DIR}/KeyManagement/*.h" "${SOURCE_DIR}/KeyManagement/*.cpp"
  "${SOURCE_DIR}/tools/*.h" "${SOURCE_DIR}/tools/*.cpp")

set(violations 0)
foreach(file IN LISTS sources)
  layer_of("${file}" file_layer)
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"].*$" "\\1;\\2" parsed "${line}")
    list(GET parsed 0 kind)
    list(GET parsed 1 included)
    set(problem "")
    if(kind STREQUAL "<")
      if(included MATCHES "${system_headers_regex}" AND NOT file_layer EQUAL 0
         AND NOT file MATCHES "^tools/keymgmt/HostOs(Windows)?\\.cpp$"
         AND NOT (file STREQUAL "services/VBase.h" AND included MATCHES "^(winerror|guiddef)\\.h$"))
        set(problem "system header <${included}> above platform/")
      endif()
    elseif(file MATCHES "^tools/")
      if(NOT included MATCHES "^tools/" AND NOT included IN_LIST public_headers)
        set(problem "\"${included}\" is not a public header (tools reach the library only through those)")
      endif()
    elseif(EXISTS "${SOURCE_DIR}/${included}")
      layer_of("${included}" included_layer)
      if(included MATCHES "^tools/" AND file_layer GREATER_EQUAL 0)
        set(problem "\"${included}\" is a tool's header")
      elseif(file_layer GREATER_EQUAL 0 AND included_layer GREATER file_layer)
        list(GET layer_names ${file_layer} from)
        list(GET layer_names ${included_layer} to)
        set(problem "\"${included}\" (${to}) is above ${from}")
      endif()
    endif()
    if(problem)
      message("layer violation: ${file}: ${problem}")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} #include(s) against the layer order")
endif()
list(LENGTH sources count)
message("layers: ${count} files, every #include in order")
