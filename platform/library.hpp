// Run-time libraries: `LoadLibraryExW`, `GetProcAddress` and `FreeLibrary` behind one seam, so
// that callers can be given a loader whose libraries are missing or incomplete.
//
// The system loader knows the libraries built into this program by their bare file name (the
// name a Windows program would find in its own folder first) and opens any other path with the
// dynamic linker. Failures set the thread's last error: kErrorModNotFound (126) for a file that
// does not exist, kErrorBadExeFormat (193) for one that is not a library, kErrorProcNotFound
// (127) for a missing entry point.
#pragma once

#include <span>
#include <string_view>

namespace platform {

using LibraryHandle = void*;

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // The library at `path` (UTF-16, NUL-terminated), or null with the last error set.
  virtual LibraryHandle load(std::u16string_view path) noexcept = 0;
  // The entry point `name` of a loaded library, or null with the last error set.
  virtual void* symbol(LibraryHandle library, const char* name) noexcept = 0;
  virtual void free(LibraryHandle library) noexcept = 0;
};

// One entry point of a library built into this program.
struct BuiltinSymbol {
  const char* name;
  void* address;
};

// The system loader. Its built-in libraries: "wintun.dll" (the Wintun entry points over
// /dev/net/tun, platform/wintun.hpp); names are compared without regard to ASCII case.
LibraryLoader& system_library_loader();

}  // namespace platform
