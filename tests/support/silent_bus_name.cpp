// A D-Bus service that never answers: it takes a well-known name on the session bus and
// drops every method call sent to it, so that a caller waits until its own bound (or the
// bus's reply time-out) ends the call. It prints "ready" once it holds the name and runs
// until it is killed or the bus goes away.
//   kw_silent_bus_name NAME
#include <gio/gio.h>

#include <cstdio>

namespace {

// Runs on GDBus's own thread for every message that comes in: method calls are swallowed,
// everything else (the bus's own signals) goes on.
GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

void quit_loop(GDBusConnection*, gboolean, GError*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kw_silent_bus_name NAME\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "kw_silent_bus_name: no session bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // Installed before the name is ours: no call to it can slip through to GDBus's own answers.
  g_dbus_connection_add_filter(bus, drop_method_calls, nullptr, nullptr);

  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", argv[1], 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "kw_silent_bus_name: cannot ask for %s: %s\n", argv[1], error->message);
    return 1;
  }
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  if (outcome != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
    std::fprintf(stderr, "kw_silent_bus_name: %s is taken\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(bus, "closed", G_CALLBACK(quit_loop), loop);
  g_main_loop_run(loop);
  return 0;
}
