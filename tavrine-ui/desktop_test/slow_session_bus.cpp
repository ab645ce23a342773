// Preloaded into the tray in the desktop scenario: the indicator library's first request for the
// session bus is never answered, as happens for a while on a busy host, while everything else
// the process asks of the bus goes through.
#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>
#include <cstring>

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  static std::atomic<bool> held{false};
  Dl_info caller{};
  if (dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
      std::strstr(caller.dli_fname, "appindicator") && !held.exchange(true))
    return;
  real(type, cancellable, callback, user_data);
}
