/*
 * Holds D-Bus connections until the process ends and, on request, writes out what they still have
 * queued. flush_at_exit adds to one shared list and flush_kept_connections walks it, both under
 * the same mutex, so a connection has to be handed in before the flush to be covered.
 */
#include <gio/gio.h>

#include <mutex>
#include <vector>

#include "backend.hpp"
#include "framework/logging.hpp"

namespace framework::linux_backend {

namespace {

constexpr const char* kTarget = "framework::linux::bus";

struct KeptConnections {
  std::mutex mutex;
  std::vector<GObjectPtr<GDBusConnection>> connections;
};

// Never destroyed: the process ends with _Exit, and a flush may run while it does.
KeptConnections& kept() {
  static auto* connections = new KeptConnections;  // NOLINT(cppcoreguidelines-owning-memory)
  return *connections;
}

}  // namespace

void flush_at_exit(GDBusConnection* connection) {
  if (connection == nullptr) return;
  auto& all = kept();
  const std::lock_guard lock(all.mutex);
  for (const auto& known : all.connections) {
    if (known.get() == connection) return;
  }
  all.connections.push_back(retain(connection));
}

void flush_kept_connections() {
  auto& all = kept();
  const std::lock_guard lock(all.mutex);
  for (const auto& connection : all.connections) {
    // Flushing a closed connection would only report an error. A failed flush is logged and the
    // loop goes on to the next connection.
    if (g_dbus_connection_is_closed(connection.get())) continue;
    GError* error = nullptr;
    if (!g_dbus_connection_flush_sync(connection.get(), nullptr, &error)) {
      log::write(log::Level::Warn, kTarget,
                 std::string("queued bus messages were not sent: ") + (error ? error->message : "unknown error"));
      g_clear_error(&error);
    }
  }
}

}  // namespace framework::linux_backend
