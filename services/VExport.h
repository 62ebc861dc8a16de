#pragma once

// The one export macro. Only declarations marked with VTKM_EXPORT are part of
// the library's ABI. Types whose objects or exceptions cross the library
// boundary are marked as a whole so that their type information and virtual
// tables are shared with the host.
//
// ELF (libVTKeyMgmt.so): the library is built with hidden visibility and the
// mark makes a declaration visible.
//
// Windows (VTKeyMgmt_64.dll): the library's build defines VTKM_BUILDING_DLL
// and exports; a host imports. Code that links the library's objects
// statically (its tests and internal tools) defines VTKM_STATIC and neither
// imports nor exports.
#if defined(_WIN32)
#if defined(VTKM_STATIC)
#define VTKM_EXPORT
#elif defined(VTKM_BUILDING_DLL)
#define VTKM_EXPORT __declspec(dllexport)
#else
#define VTKM_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define VTKM_EXPORT __attribute__((visibility("default")))
#else
#define VTKM_EXPORT
#endif
