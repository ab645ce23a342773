#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/library.hpp"
#include "platform/utf16.hpp"
#include "platform/win_error.hpp"
#include "platform/wintun.hpp"

namespace platform {
namespace {

struct Builtin {
  std::string_view name;
  std::span<const BuiltinSymbol> symbols;
};

std::span<const Builtin> builtins() {
  static const Builtin list[] = {{"wintun.dll", wintun::builtin_symbols()}};
  return list;
}

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A loaded library: a built-in one (no dlopen handle) or one the dynamic linker opened.
struct Loaded {
  const Builtin* builtin = nullptr;
  void* dl = nullptr;
};

class SystemLoader final : public LibraryLoader {
 public:
  LibraryHandle load(std::u16string_view path16) noexcept override {
    const std::string path = from_utf16_until_nul(path16);
    for (const auto& b : builtins())
      if (same_ascii_nocase(b.name, path)) return new Loaded{&b, nullptr};
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
      set_last_error(kErrorModNotFound, errno ? errno : ENOENT);
      return nullptr;
    }
    void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
      set_last_error(kErrorBadExeFormat, ENOEXEC);
      return nullptr;
    }
    return new Loaded{nullptr, dl};
  }

  void* symbol(LibraryHandle library, const char* name) noexcept override {
    auto* l = static_cast<Loaded*>(library);
    if (l->builtin) {
      for (const auto& s : l->builtin->symbols)
        if (std::strcmp(s.name, name) == 0) return s.address;
    } else if (void* p = ::dlsym(l->dl, name)) {
      return p;
    }
    set_last_error(kErrorProcNotFound, 0);
    return nullptr;
  }

  void free(LibraryHandle library) noexcept override {
    auto* l = static_cast<Loaded*>(library);
    if (l->dl) ::dlclose(l->dl);
    delete l;
  }
};

}  // namespace

LibraryLoader& system_library_loader() {
  static SystemLoader loader;
  return loader;
}

}  // namespace platform
