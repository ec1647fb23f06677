/* A stand-in for the desktop's password prompter (org.gnome.keyring.SystemPrompter, which the
 * GNOME keyring daemon asks to show its unlock prompt) on the session bus, for the tests of an
 * unlock prompt that the person leaves open: it takes every prompt and shows it, and nobody ever
 * answers it; a prompt ends only when the daemon stops it. Once it owns the name it prints "ready"
 * on a line of standard output; each call it receives is a line of standard error
 * ("prompter: call MEMBER"). It ends on TERM or INT, or when the bus goes away.
 *   tv_keyring_prompter_standin
 */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <string.h>

#define PROMPTER_NAME "org.gnome.keyring.SystemPrompter"
#define PROMPTER_PATH "/org/gnome/keyring/Prompter"
#define PROMPTER_IFACE "org.gnome.keyring.internal.Prompter"
#define CALLBACK_IFACE "org.gnome.keyring.internal.Prompter.Callback"

static const gchar kIntrospection[] =
    "<node><interface name='" PROMPTER_IFACE
    "'>"
    "<method name='BeginPrompting'><arg name='callback' type='o' direction='in'/></method>"
    "<method name='PerformPrompt'><arg name='callback' type='o' direction='in'/>"
    "<arg name='type' type='s' direction='in'/><arg name='properties' type='a{sv}' direction='in'/>"
    "<arg name='exchange' type='s' direction='in'/></method>"
    "<method name='StopPrompting'><arg name='callback' type='o' direction='in'/></method>"
    "</interface></node>";

static GMainLoop* g_loop = NULL;

/* The prompter's half of the secret exchange a password would travel in: the group's generator as
 * its public value. Nobody types a password here, so that no secret is ever sent through it. */
#define EXCHANGE "[sx-aes-1]\npublic=Ag==\n"

/* Tells the daemon's prompt that the prompter is ready for it (reply "": nothing answered yet). */
static void send_ready(GDBusConnection* bus, const gchar* caller, const gchar* callback) {
  g_dbus_connection_call(
      bus, caller, callback, CALLBACK_IFACE, "PromptReady",
      g_variant_new("(s@a{sv}s)", "", g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0), EXCHANGE), NULL,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, NULL, NULL, NULL);
}

static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
                    const gchar* member, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer data) {
  (void)path;
  (void)iface;
  (void)data;
  const gchar* callback = NULL;
  g_variant_get_child(parameters, 0, "&o", &callback);
  fprintf(stderr, "prompter: call %s\n", member);
  g_dbus_method_invocation_return_value(invocation, NULL);
  if (strcmp(member, "BeginPrompting") == 0) {
    send_ready(bus, sender, callback);
  } else if (strcmp(member, "StopPrompting") == 0) {
    g_dbus_connection_call(bus, sender, callback, CALLBACK_IFACE, "PromptDone", NULL, NULL,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, NULL, NULL, NULL);
  }
  /* PerformPrompt: the prompt is shown, and nobody answers it. */
}

static gboolean on_stop(gpointer data) {
  (void)data;
  g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

static void on_closed(GDBusConnection* bus, gboolean remote, GError* error, gpointer data) {
  (void)bus;
  (void)remote;
  (void)error;
  (void)data;
  g_main_loop_quit(g_loop);
}

int main(void) {
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (bus == NULL) {
    fprintf(stderr, "prompter: no session bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_signal_connect(bus, "closed", G_CALLBACK(on_closed), NULL);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, NULL);
  static const GDBusInterfaceVTable kVtable = {on_call, NULL, NULL, {0}};
  if (g_dbus_connection_register_object(bus, PROMPTER_PATH, info->interfaces[0], &kVtable, NULL, NULL,
                                        &error) == 0) {
    fprintf(stderr, "prompter: cannot export the prompter: %s\n", error->message);
    return 1;
  }
  /* RequestName goes to the bus itself and is answered by it; flag 4: do not queue. */
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", PROMPTER_NAME, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL,
      &error);
  guint32 owned = 0;
  if (reply != NULL) {
    g_variant_get(reply, "(u)", &owned);
    g_variant_unref(reply);
  }
  if (owned != 1) {
    fprintf(stderr, "prompter: could not take %s: %s\n", PROMPTER_NAME,
            error ? error->message : "already owned");
    return 1;
  }
  g_loop = g_main_loop_new(NULL, FALSE);
  g_unix_signal_add(SIGTERM, on_stop, NULL);
  g_unix_signal_add(SIGINT, on_stop, NULL);
  printf("ready\n");
  fflush(stdout);
  g_main_loop_run(g_loop);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
  return 0;
}
