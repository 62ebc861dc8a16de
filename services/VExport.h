#pragma once

// The library is built with hidden visibility; only declarations marked with
// VTKM_EXPORT are part of the ABI of libVTKeyMgmt.so. Types whose objects or
// exceptions cross the library boundary are marked as a whole so that their
// type information and virtual tables are shared with the host.
#if defined(__GNUC__) || defined(__clang__)
#define VTKM_EXPORT __attribute__((visibility("default")))
#else
#define VTKM_EXPORT
#endif
