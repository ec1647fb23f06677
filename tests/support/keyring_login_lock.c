/* Locks or unlocks the login collection of the GNOME keyring daemon on the session bus, as the
 * person at the desktop would, for the tests of a locked keyring:
 *   tv_keyring_login_lock lock      the Secret Service's own Lock;
 *   tv_keyring_login_lock unlock    the daemon's unlock with the keyring's password, read from
 *                                   standard input (no prompt: the tests have no one to type it).
 * Exits 0 when done, 1 with the daemon's answer on standard error otherwise.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

#define SERVICE_NAME "org.freedesktop.secrets"
#define SERVICE_PATH "/org/freedesktop/secrets"
#define LOGIN_PATH "/org/freedesktop/secrets/collection/login"

static int failed(const char* what, GError* error) {
  fprintf(stderr, "keyring_login_lock: %s: %s\n", what, error != NULL ? error->message : "no answer");
  if (error != NULL) g_error_free(error);
  return 1;
}

static int lock(GDBusConnection* bus) {
  GError* error = NULL;
  const gchar* paths[] = {LOGIN_PATH, NULL};
  GVariant* reply = g_dbus_connection_call_sync(bus, SERVICE_NAME, SERVICE_PATH, "org.freedesktop.Secret.Service",
                                                "Lock", g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"),
                                                G_DBUS_CALL_FLAGS_NONE, 30000, NULL, &error);
  if (reply == NULL) return failed("Lock", error);
  g_variant_unref(reply);
  return 0;
}

static int unlock(GDBusConnection* bus) {
  char password[256] = {0};
  if (fgets(password, sizeof password, stdin) == NULL) password[0] = '\0';
  password[strcspn(password, "\n")] = '\0';
  GError* error = NULL;
  /* The password travels in a plain session of this connection. */
  GVariant* opened = g_dbus_connection_call_sync(
      bus, SERVICE_NAME, SERVICE_PATH, "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE,
      30000, NULL, &error);
  if (opened == NULL) return failed("OpenSession", error);
  GVariant* output = NULL;
  const gchar* session = NULL;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, strlen(password), 1),
                                   "text/plain");
  GVariant* reply = g_dbus_connection_call_sync(
      bus, SERVICE_NAME, SERVICE_PATH, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", LOGIN_PATH, secret), NULL, G_DBUS_CALL_FLAGS_NONE,
      30000, NULL, &error);
  g_variant_unref(output);
  g_variant_unref(opened);
  if (reply == NULL) return failed("UnlockWithMasterPassword", error);
  g_variant_unref(reply);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2 || (strcmp(argv[1], "lock") != 0 && strcmp(argv[1], "unlock") != 0)) {
    fprintf(stderr, "usage: %s (lock | unlock)\n", argv[0]);
    return 2;
  }
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (bus == NULL) return failed("session bus", error);
  const int status = strcmp(argv[1], "lock") == 0 ? lock(bus) : unlock(bus);
  g_object_unref(bus);
  return status;
}
