# Runs cmake/CheckLayers.cmake on small trees, each with one #include
# against the layer order (or none), and checks the verdict and the file it
# names.
#
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch> -P CheckLayersTest.cmake
cmake_minimum_required(VERSION 3.25)

# Each case: name | file | its #include line | the text expected in the
# output ("" when the tree must pass).
set(cases
  "clean|services/VBase.cpp|#include \"platform/Error.h\"|"
  "base_includes_file_layer|services/VBase.cpp|#include \"FileSystem/File.h\"|layer violation: services/VBase.cpp: \"FileSystem/File.h\" (FileSystem) is above base services"
  "platform_includes_services|platform/PosixFile.cpp|#include \"services/VBase.h\"|layer violation: platform/PosixFile.cpp: \"services/VBase.h\" (base services) is above platform"
  "file_layer_includes_serialization|FileSystem/File.cpp|#include \"services/VSerialization.h\"|layer violation: FileSystem/File.cpp: \"services/VSerialization.h\" (file services) is above FileSystem"
  "encryption_includes_key_manager|services/encryption/Aes.cpp|  #  include \"KeyManagement/KeyManager.h\"|layer violation: services/encryption/Aes.cpp: \"KeyManagement/KeyManager.h\" (KeyManagement) is above file services"
  "posix_header_in_file_layer|FileSystem/File.cpp|#include <unistd.h>|layer violation: FileSystem/File.cpp: system header <unistd.h> above platform/"
  "posix_header_in_key_manager|KeyManagement/Store.cpp|#include <sys/stat.h>|layer violation: KeyManagement/Store.cpp: system header <sys/stat.h> above platform/"
  "windows_header_in_services|services/VRegistry.cpp|#include <windows.h>|layer violation: services/VRegistry.cpp: system header <windows.h> above platform/"
  "tool_includes_internal_header|tools/keymgmt/Main.cpp|#include \"KeyManagement/KeyManagerImpl.h\"|layer violation: tools/keymgmt/Main.cpp: \"KeyManagement/KeyManagerImpl.h\" is not a public header"
  "library_includes_tool_header|KeyManagement/Exports.cpp|#include \"tools/keymgmt/Text.h\"|layer violation: KeyManagement/Exports.cpp: \"tools/keymgmt/Text.h\" is a tool's header"
  "tool_os_file_may_include_posix|tools/keymgmt/HostOs.cpp|#include <unistd.h>|"
  "tool_includes_public_header|tools/keymgmt/Main.cpp|#include \"KeyManagement/KeyManager.h\"|"
)

# Headers that the included paths name, so that they exist in every tree.
set(headers platform/Error.h services/VBase.h services/VSerialization.h FileSystem/File.h
    KeyManagement/KeyManager.h KeyManagement/KeyManagerImpl.h tools/keymgmt/Text.h)

set(failed 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 include)
  list(LENGTH fields n)
  set(expected "")
  if(n GREATER 3)
    list(GET fields 3 expected)
  endif()

  set(tree "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(COPY "${SOURCE_DIR}/cmake/Install.cmake" DESTINATION "${tree}/cmake")
  foreach(header IN LISTS headers)
    file(WRITE "${tree}/${header}" "#pragma once\n")
  endforeach()
  file(WRITE "${tree}/${file}" "// a case of the layer check\n${include}\n")

  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -P "${SOURCE_DIR}/cmake/CheckLayers.cmake"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}${err}" "${expected}" at)
  if(expected STREQUAL "" AND NOT result EQUAL 0)
    message("FAIL ${name}: a tree in order was refused:\n${out}${err}")
    math(EXPR failed "${failed} + 1")
  elseif(NOT expected STREQUAL "" AND (result EQUAL 0 OR at EQUAL -1))
    message("FAIL ${name}: expected a failure naming\n  ${expected}\ngot (${result}):\n${out}${err}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()

if(failed GREATER 0)
  message(FATAL_ERROR "${failed} case(s) of the layer check failed")
endif()
message("layer check: every case judged as expected")
