/* A stand-in for the desktop's secret service (org.freedesktop.secrets) on the session bus, for
 * the tests of the keyring's time-outs. It takes the name and then, by its mode:
 *   --never          receives every call and answers none (a daemon that hangs);
 *   --delay-ms N     answers each call N milliseconds after it came (0: at once), as a small
 *                    working service: one collection, plain-text sessions only, items kept in
 *                    memory and, with --store FILE, in FILE across its own restarts;
 *   --prompt-never   answers at once, but creating an item or a collection and unlocking
 *                    its items (all locked) need a prompt, and its prompts never complete,
 *                    not even when dismissed (a keyring daemon whose password prompt cannot
 *                    show); its items come from --store only.
 *   --locked         answers at once, as --delay-ms 0, but its collection starts locked: while it
 *                    is, searches list no item (as a keyring daemon lists none of a collection it
 *                    has not opened), reading and creating items fail, and an unlock answers a
 *                    prompt that completes only when the collection is unlocked by USR1 (the
 *                    person typing the password), dismissed by USR2 (the person's Cancel), or
 *                    dismissed by its caller. Lock locks it again.
 * Once it owns the name it prints "ready" on a line of standard output. It ends on TERM or INT,
 * or when the bus goes away. Each call it receives ("standin: call PATH IFACE.MEMBER") and each
 * answer it sends ("standin: answered MEMBER") is a line of standard error.
 *   tv_secret_service_standin (--never | --delay-ms N | --prompt-never | --locked) [--store FILE]
 */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Serves D-Bus method calls from memory, with one fixed collection behind two paths. A call goes
   from the connection's filter on GDBus's worker thread to take_call on the main loop, then at
   once or after a timer to send_answer, which has answer() compute the reply and sends it. The
   item list, the lock flag and the waiting prompts are plain globals without a mutex, because only
   the main thread touches them; the filter just hands messages over. USR1 and USR2 are handled on
   the same loop, so they cannot fall in the middle of a call. Setup order matters: the arrays and
   the stored items first, then the filter, then the bus name, and "ready" last. */
#define SERVICE_NAME "org.freedesktop.secrets"
#define SERVICE_PATH "/org/freedesktop/secrets"
#define COLLECTION_PATH "/org/freedesktop/secrets/collection/login"
/* A second path to the one collection: properties_of and answer() take it and COLLECTION_PATH
   alike, while item paths are built under COLLECTION_PATH only. */
#define ALIAS_PATH "/org/freedesktop/secrets/aliases/default"
#define ITEM_PREFIX COLLECTION_PATH "/"
#define SESSION_PREFIX "/org/freedesktop/secrets/session/"
/* Prompt paths are a number under this prefix. Handing one out records nothing; a prompt is
   remembered only once its Prompt method is called while the collection is locked. */
#define PROMPT_PREFIX "/org/freedesktop/secrets/prompt/"
#define SECRET_IFACE "org.freedesktop.Secret."

/* One stored secret. The item owns all its members: strings are copied in, the secret is a counted
   reference, and item_free releases the lot when the item leaves g_items. */
typedef struct {
  /* The last part of the item's object path: id 3 is found at ITEM_PREFIX "3". Ids are given out
     anew at each start, so the store file does not hold them. */
  guint id;
  gchar* label;
  GHashTable* attributes; /* gchar* -> gchar* */
  GBytes* secret;
  gchar* content_type;
} Item;

static gboolean g_never = FALSE;
static gboolean g_prompt_never = FALSE;
/* Says that the collection can be locked at all (--locked). It stays TRUE for the whole run, while
   g_locked follows the present state, so that Lock still works after an unlock. */
static gboolean g_lockable = FALSE;
static gboolean g_locked = FALSE;
/* Prompts shown to the person (Prompt was called) that wait for the collection's unlock. */
static GPtrArray* g_waiting_prompts = NULL; /* gchar* */
static guint g_delay_ms = 0;
static const gchar* g_store_path = NULL;
static GDBusConnection* g_bus = NULL;
static GMainLoop* g_loop = NULL;
static GPtrArray* g_items = NULL; /* Item* */
/* The counters start at 1 and only go up, so a path freed by a deletion or a replacement is not
   handed to another object in the same run. */
static guint g_next_item = 1;
static guint g_next_session = 1;
static guint g_next_prompt = 1;
/* Calls never answered stay referenced, so that the bus sees them as pending. */
static GPtrArray* g_swallowed = NULL;

/* The free function of g_items: removing an item from that array runs it, so a pointer to a
   removed item is dead at once. */
static void item_free(gpointer data) {
  Item* item = data;
  g_free(item->label);
  g_hash_table_unref(item->attributes);
  g_bytes_unref(item->secret);
  g_free(item->content_type);
  g_free(item);
}

/* Gives a new string that the caller frees, or hands to an array that has g_free as its free
   function. */
static gchar* item_path(const Item* item) { return g_strdup_printf(ITEM_PREFIX "%u", item->id); }

/* Finds an item by its object path, or answers NULL. The number must fill the whole rest of the
   path: with item 7 held, "7" finds it, while an empty rest, "7x" and "7/a" are refused. */
static Item* item_at(const gchar* path) {
  if (!g_str_has_prefix(path, ITEM_PREFIX)) return NULL;
  const gchar* rest = path + strlen(ITEM_PREFIX);
  gchar* end = NULL;
  /* Kept in 64 bits, so that a number too large for a guint is compared as it is and does not wrap
     round to the id of a held item. */
  guint64 id = g_ascii_strtoull(rest, &end, 10);
  if (end == rest || *end != '\0') return NULL;
  for (guint i = 0; i < g_items->len; i++) {
    Item* item = g_ptr_array_index(g_items, i);
    if (item->id == id) return item;
  }
  return NULL;
}

/* TRUE when the item holds every wanted pair; attributes it has beyond those do not matter. A
   search for {a: 1} therefore finds an item with {a: 1, b: 2}, and an empty search matches all
   items. */
static gboolean item_matches(const Item* item, GVariant* wanted /* a{ss} */) {
  GVariantIter iter;
  const gchar* key = NULL;
  const gchar* value = NULL;
  g_variant_iter_init(&iter, wanted);
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
    const gchar* held = g_hash_table_lookup(item->attributes, key);
    if (held == NULL || strcmp(held, value) != 0) return FALSE;
  }
  return TRUE;
}

/* Gives a floating reference: the caller must place it in another variant, which takes it over, or
   sink it and release it later. */
static GVariant* attributes_variant(GHashTable* attributes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  GHashTableIter iter;
  gpointer key = NULL;
  gpointer value = NULL;
  g_hash_table_iter_init(&iter, attributes);
  while (g_hash_table_iter_next(&iter, &key, &value)) g_variant_builder_add(&builder, "{ss}", key, value);
  return g_variant_builder_end(&builder);
}

/* The store file: the text form of a GVariant a(sa{ss}ays), one element per item. */
static void save_store(void) {
  /* Without --store the items live in memory only, and saving does nothing. */
  if (g_store_path == NULL) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sa{ss}ays)"));
  for (guint i = 0; i < g_items->len; i++) {
    Item* item = g_ptr_array_index(g_items, i);
    gsize size = 0;
    gconstpointer bytes = g_bytes_get_data(item->secret, &size);
    g_variant_builder_add(&builder, "(s@a{ss}@ays)", item->label, attributes_variant(item->attributes),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, size, 1), item->content_type);
  }
  GVariant* all = g_variant_ref_sink(g_variant_builder_end(&builder));
  /* TRUE prints type annotations into the text, so that values whose type the text alone would not
     show, such as empty arrays, can be parsed again. */
  gchar* text = g_variant_print(all, TRUE);
  GError* error = NULL;
  /* The whole file is replaced at each save. A failure is only reported on standard error: the
     change stays in memory and the call that caused it still succeeds. */
  if (!g_file_set_contents(g_store_path, text, -1, &error)) {
    fprintf(stderr, "standin: cannot save %s: %s\n", g_store_path, error->message);
    g_error_free(error);
  }
  g_free(text);
  g_variant_unref(all);
}

/* Copies the strings and takes its own reference to the secret, so callers release theirs
   afterwards. It does not save: load_store uses it for items that are already in the file, and
   CreateItem saves by itself. */
static Item* add_item(const gchar* label, GVariant* attributes, GBytes* secret, const gchar* content_type) {
  Item* item = g_new0(Item, 1);
  item->id = g_next_item++;
  item->label = g_strdup(label);
  /* Both free functions are g_free, because keys and values are duplicated below; the iterator
     only lends pointers into the variant. */
  item->attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  GVariantIter iter;
  const gchar* key = NULL;
  const gchar* value = NULL;
  g_variant_iter_init(&iter, attributes);
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
    g_hash_table_insert(item->attributes, g_strdup(key), g_strdup(value));
  item->secret = g_bytes_ref(secret);
  item->content_type = g_strdup(content_type);
  g_ptr_array_add(g_items, item);
  return item;
}

/* Rebuilds the items in file order, with fresh ids from 1. Paths can therefore change over a
   restart: after items 1, 2 and 3 are stored and 2 is deleted, the former 3 comes back as 2. */
static void load_store(void) {
  gchar* text = NULL;
  /* A file that is not there yet is an ordinary first start with no items. */
  if (g_store_path == NULL || !g_file_get_contents(g_store_path, &text, NULL, NULL)) return;
  GVariant* all = g_variant_parse(G_VARIANT_TYPE("a(sa{ss}ays)"), text, NULL, NULL, NULL);
  g_free(text);
  /* Text that does not parse as the expected type also leaves the list empty, and the next save
     then replaces the file. */
  if (all == NULL) return;
  GVariantIter iter;
  const gchar* label = NULL;
  GVariant* attributes = NULL;
  GVariant* secret = NULL;
  const gchar* content_type = NULL;
  g_variant_iter_init(&iter, all);
  /* The label and the content type are borrowed from the parsed value; the attributes and the
     secret are references of their own, released at the end of each round. */
  while (g_variant_iter_next(&iter, "(&s@a{ss}@ay&s)", &label, &attributes, &secret, &content_type)) {
    /* The serialised form of a byte array is its bytes and nothing more, so this is the secret
       itself, with no framing to strip. */
    GBytes* bytes = g_variant_get_data_as_bytes(secret);
    add_item(label, attributes, bytes, content_type);
    g_bytes_unref(bytes);
    g_variant_unref(attributes);
    g_variant_unref(secret);
  }
  g_variant_unref(all);
}

/* Builds the protocol's secret structure: session, parameters, value, content type. The parameters
   are empty because a plain session has no cipher that would need them. The result is floating,
   for the caller's "@" format to take over. */
static GVariant* secret_struct(const Item* item, const gchar* session) {
  gsize size = 0;
  gconstpointer bytes = g_bytes_get_data(item->secret, &size);
  return g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, NULL, 0, 1),
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, size, 1), item->content_type);
}

/* Copies the paths into the variant, so the array can be released as soon as this returns. An
   empty array gives a valid empty list. */
static GVariant* object_paths(GPtrArray* paths) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
  for (guint i = 0; i < paths->len; i++) g_variant_builder_add(&builder, "o", g_ptr_array_index(paths, i));
  return g_variant_builder_end(&builder);
}

/* Gives the paths of the matching items in an array that owns its strings. It does not look at the
   lock; the callers put an empty array in its place while the collection is locked. */
static GPtrArray* search(GVariant* attributes) {
  GPtrArray* found = g_ptr_array_new_with_free_func(g_free);
  for (guint i = 0; i < g_items->len; i++) {
    Item* item = g_ptr_array_index(g_items, i);
    if (item_matches(item, attributes)) g_ptr_array_add(found, item_path(item));
  }
  return found;
}

static void remove_item(Item* item) {
  /* This frees the item through the array's free function, so the caller must not touch it
     afterwards. */
  g_ptr_array_remove(g_items, item);
  save_store();
}

/* Collects the properties of one interface at one path. A pair it does not know, or an item path
   without an item, gives an empty dictionary: GetAll then answers that empty dictionary, while Get
   finds no value and answers an error. */
static GVariant* properties_of(const gchar* path, const gchar* iface) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  if (strcmp(path, SERVICE_PATH) == 0 && strcmp(iface, SECRET_IFACE "Service") == 0) {
    /* This array has no free function, because its one entry is a string literal; the item paths
       of the collection below are allocated and need one. */
    GPtrArray* paths = g_ptr_array_new();
    g_ptr_array_add(paths, COLLECTION_PATH);
    g_variant_builder_add(&builder, "{sv}", "Collections", object_paths(paths));
    g_ptr_array_unref(paths);
  } else if ((strcmp(path, COLLECTION_PATH) == 0 || strcmp(path, ALIAS_PATH) == 0) &&
             strcmp(iface, SECRET_IFACE "Collection") == 0) {
    GPtrArray* paths = g_ptr_array_new_with_free_func(g_free);
    for (guint i = 0; i < g_items->len; i++) g_ptr_array_add(paths, item_path(g_ptr_array_index(g_items, i)));
    g_variant_builder_add(&builder, "{sv}", "Items", object_paths(paths));
    g_ptr_array_unref(paths);
    g_variant_builder_add(&builder, "{sv}", "Label", g_variant_new_string("Login"));
    g_variant_builder_add(&builder, "{sv}", "Locked", g_variant_new_boolean(g_locked));
    g_variant_builder_add(&builder, "{sv}", "Created", g_variant_new_uint64(0));
    g_variant_builder_add(&builder, "{sv}", "Modified", g_variant_new_uint64(0));
  } else if (strcmp(iface, SECRET_IFACE "Item") == 0) {
    Item* item = item_at(path);
    if (item != NULL) {
      g_variant_builder_add(&builder, "{sv}", "Label", g_variant_new_string(item->label));
      g_variant_builder_add(&builder, "{sv}", "Attributes", attributes_variant(item->attributes));
      g_variant_builder_add(&builder, "{sv}", "Locked", g_variant_new_boolean(g_locked));
      g_variant_builder_add(&builder, "{sv}", "Created", g_variant_new_uint64(0));
      g_variant_builder_add(&builder, "{sv}", "Modified", g_variant_new_uint64(0));
    }
  }
  return g_variant_builder_end(&builder);
}

/* The protocol's way of saying "no object" where a path is required: no prompt is needed or, in
   the first place of a CreateItem or CreateCollection reply, nothing has been made yet. */
static const gchar* kNoPrompt = "/";

/* Sends a prompt's Completed signal: unlocked (the collection) or dismissed. */
static void complete_prompt(const gchar* prompt, gboolean dismissed) {
  GPtrArray* paths = g_ptr_array_new();
  if (!dismissed) g_ptr_array_add(paths, COLLECTION_PATH);
  /* Broadcast from the prompt's own path, which is how the waiting client tells its prompt from
     others. The result lists the collection after an unlock and is an empty list after a
     dismissal. */
  g_dbus_connection_emit_signal(g_bus, NULL, prompt, SECRET_IFACE "Prompt", "Completed",
                                g_variant_new("(bv)", dismissed, object_paths(paths)), NULL);
  g_ptr_array_unref(paths);
  fprintf(stderr, "standin: prompt %s %s\n", prompt, dismissed ? "dismissed" : "completed");
}

/* After the answer to Prompt went out: a prompt of a collection already unlocked completes. */
static gboolean complete_later(gpointer data) {
  complete_prompt(data, FALSE);
  g_free(data);
  return G_SOURCE_REMOVE;
}

/* The same for Dismiss: the method's reply goes out first, then the signal with dismissed set. */
static gboolean complete_dismissed(gpointer data) {
  complete_prompt(data, TRUE);
  g_free(data);
  return G_SOURCE_REMOVE;
}

/* USR1: the person unlocked the collection; every prompt waiting for that completes. */
static gboolean on_unlock_signal(gpointer data) {
  (void)data;
  /* Works with no prompt waiting too: a later Unlock then finds the collection open and is
     answered without a prompt. */
  g_locked = FALSE;
  fprintf(stderr, "standin: unlocked\n");
  for (guint i = 0; i < g_waiting_prompts->len; i++) complete_prompt(g_ptr_array_index(g_waiting_prompts, i), FALSE);
  /* Shrinking the array frees the path strings and makes sure that a second USR1 completes nothing
     twice. */
  g_ptr_array_set_size(g_waiting_prompts, 0);
  /* Keeps the signal source, so that a test can go through Lock and USR1 more than once in one
     run. */
  return G_SOURCE_CONTINUE;
}

/* USR2: the person dismissed the unlock prompt; every prompt waiting for it completes dismissed,
 * and the collection stays locked. */
static gboolean on_dismiss_signal(gpointer data) {
  (void)data;
  fprintf(stderr, "standin: dismissed by the person\n");
  for (guint i = 0; i < g_waiting_prompts->len; i++)
    complete_prompt(g_ptr_array_index(g_waiting_prompts, i), TRUE);
  g_ptr_array_set_size(g_waiting_prompts, 0);
  return G_SOURCE_CONTINUE;
}

/* The answer to one call: a reply, or an error set in *error_name and *error_text. */
static GVariant* answer(GDBusMessage* call, const gchar** error_name, gchar** error_text) {
  const gchar* path = g_dbus_message_get_path(call);
  const gchar* iface = g_dbus_message_get_interface(call);
  const gchar* member = g_dbus_message_get_member(call);
  GVariant* body = g_dbus_message_get_body(call);
  /* A D-Bus call may leave out its interface, and the getter then gives NULL, which strcmp must
     not receive. */
  if (path == NULL) path = "";
  if (iface == NULL) iface = "";
  if (member == NULL) member = "";

  if (strcmp(iface, "org.freedesktop.DBus.Introspectable") == 0 && strcmp(member, "Introspect") == 0)
    return g_variant_new("(s)", "<node/>");
  if (strcmp(iface, "org.freedesktop.DBus.Peer") == 0 && strcmp(member, "Ping") == 0)
    return g_variant_new("()");
  if (strcmp(iface, "org.freedesktop.DBus.Properties") == 0) {
    const gchar* wanted = NULL;
    if (strcmp(member, "GetAll") == 0 && body != NULL) {
      g_variant_get(body, "(&s)", &wanted);
      return g_variant_new("(@a{sv})", properties_of(path, wanted));
    }
    if (strcmp(member, "Get") == 0 && body != NULL) {
      const gchar* name = NULL;
      g_variant_get(body, "(&s&s)", &wanted, &name);
      /* Sunk into a real reference, so that the dictionary can be released once the one value has
         been looked up; the lookup gives a reference of its own. */
      GVariant* all = g_variant_ref_sink(properties_of(path, wanted));
      GVariant* value = g_variant_lookup_value(all, name, NULL);
      g_variant_unref(all);
      if (value != NULL) {
        GVariant* reply = g_variant_new("(v)", value);
        g_variant_unref(value);
        return reply;
      }
      *error_name = "org.freedesktop.DBus.Error.InvalidArgs";
      *error_text = g_strdup_printf("no property %s", name);
      return NULL;
    }
    if (strcmp(member, "Set") == 0) return g_variant_new("()");
  }

  if (strcmp(iface, SECRET_IFACE "Service") == 0 && strcmp(path, SERVICE_PATH) == 0) {
    if (strcmp(member, "OpenSession") == 0) {
      const gchar* algorithm = NULL;
      GVariant* input = NULL;
      g_variant_get(body, "(&sv)", &algorithm, &input);
      /* The format hands out a reference for the variant, released here, before the early return
         below could leak it. */
      g_variant_unref(input);
      /* A client that first asks for an encrypted session, as libsecret does, can take this error
         as the sign to ask again for a plain one. */
      if (strcmp(algorithm, "plain") != 0) {
        *error_name = "org.freedesktop.DBus.Error.NotSupported";
        *error_text = g_strdup("only plain sessions");
        return NULL;
      }
      /* Only the number moves on: no list of sessions is kept, so later calls just echo the
         session path they are given, and Close has nothing to undo. */
      gchar* session = g_strdup_printf(SESSION_PREFIX "%u", g_next_session++);
      GVariant* reply = g_variant_new("(vo)", g_variant_new_string(""), session);
      g_free(session);
      return reply;
    }
    if (strcmp(member, "SearchItems") == 0) {
      GVariant* attributes = g_variant_get_child_value(body, 0);
      GPtrArray* found = g_locked ? g_ptr_array_new_with_free_func(g_free) : search(attributes);
      GPtrArray* none = g_ptr_array_new();
      /* The reply holds two lists, unlocked items and then locked ones. In --prompt-never the
         matches go into the second, which tells the client that it must unlock them before it
         reads them. */
      GVariant* reply = g_prompt_never ? g_variant_new("(@ao@ao)", object_paths(none), object_paths(found))
                                       : g_variant_new("(@ao@ao)", object_paths(found), object_paths(none));
      g_ptr_array_unref(found);
      g_ptr_array_unref(none);
      g_variant_unref(attributes);
      return reply;
    }
    /* Nothing is unlocked or made here: the list is empty, or the collection is "/", and the
       client is left with a prompt path to call. */
    if (g_prompt_never && (strcmp(member, "Unlock") == 0 || strcmp(member, "CreateCollection") == 0)) {
      gchar* prompt = g_strdup_printf(PROMPT_PREFIX "%u", g_next_prompt++);
      GVariant* reply =
          strcmp(member, "Unlock") == 0
              ? g_variant_new("(@ao@o)", g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, NULL, 0),
                              g_variant_new_object_path(prompt))
              : g_variant_new("(oo)", kNoPrompt, prompt);
      g_free(prompt);
      return reply;
    }
    /* Only while locked. Once USR1 has opened the collection, Unlock falls through to the common
       answer below, which needs no prompt. */
    if (g_lockable && strcmp(member, "Unlock") == 0 && g_locked) {
      gchar* prompt = g_strdup_printf(PROMPT_PREFIX "%u", g_next_prompt++);
      GVariant* reply = g_variant_new("(@ao@o)", g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, NULL, 0),
                                      g_variant_new_object_path(prompt));
      g_free(prompt);
      return reply;
    }
    /* Sets the state and does not return: the reply comes from the branch below, which Lock and
       Unlock share. */
    if (g_lockable && strcmp(member, "Lock") == 0) {
      g_locked = TRUE;
      fprintf(stderr, "standin: locked\n");
    }
    /* Reports every path asked for as done, with no prompt. The list is the caller's own, passed
       back without a check that the objects exist. */
    if (strcmp(member, "Unlock") == 0 || strcmp(member, "Lock") == 0) {
      GVariant* paths = g_variant_get_child_value(body, 0);
      GVariant* reply = g_variant_new("(@ao@o)", paths, g_variant_new_object_path(kNoPrompt));
      g_variant_unref(paths);
      return reply;
    }
    if (strcmp(member, "GetSecrets") == 0 && g_locked) {
      *error_name = "org.freedesktop.Secret.Error.IsLocked";
      *error_text = g_strdup("the collection is locked");
      return NULL;
    }
    if (strcmp(member, "GetSecrets") == 0) {
      const gchar** paths = NULL;
      const gchar* session = NULL;
      /* The array is allocated but its strings belong to the message body, so only the array is
         freed below. */
      g_variant_get(body, "(^a&o&o)", &paths, &session);
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a{o(oayays)}"));
      for (const gchar** p = paths; p != NULL && *p != NULL; p++) {
        Item* item = item_at(*p);
        /* A path without an item is left out of the reply and causes no error: asking for items 1
           and 9 when only 1 exists gives one entry. */
        if (item != NULL) g_variant_builder_add(&builder, "{o@(oayays)}", *p, secret_struct(item, session));
      }
      g_free(paths);
      return g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&builder));
    }
    /* The alias name is not looked at. In --prompt-never the answer "/" says that there is no
       default collection, so a client that wants one has to go through CreateCollection and its
       prompt. */
    if (strcmp(member, "ReadAlias") == 0)
      return g_variant_new("(o)", g_prompt_never ? kNoPrompt : COLLECTION_PATH);
    if (strcmp(member, "SetAlias") == 0) return g_variant_new("()");
    /* Makes nothing new: there is one collection, and its path is the answer. */
    if (strcmp(member, "CreateCollection") == 0) return g_variant_new("(oo)", COLLECTION_PATH, kNoPrompt);
  }

  if (strcmp(iface, SECRET_IFACE "Collection") == 0 &&
      (strcmp(path, COLLECTION_PATH) == 0 || strcmp(path, ALIAS_PATH) == 0)) {
    if (strcmp(member, "CreateItem") == 0 && g_prompt_never) {
      gchar* prompt = g_strdup_printf(PROMPT_PREFIX "%u", g_next_prompt++);
      GVariant* reply = g_variant_new("(oo)", kNoPrompt, prompt);
      g_free(prompt);
      return reply;
    }
    if (strcmp(member, "CreateItem") == 0 && g_locked) {
      *error_name = "org.freedesktop.Secret.Error.IsLocked";
      *error_text = g_strdup("Cannot create an item in a locked collection");
      return NULL;
    }
    if (strcmp(member, "CreateItem") == 0) {
      GVariant* properties = NULL;
      const gchar* session = NULL;
      GVariant* params = NULL;
      GVariant* value = NULL;
      const gchar* content_type = NULL;
      gboolean replace = FALSE;
      g_variant_get(body, "(@a{sv}(&o@ay@ay&s)b)", &properties, &session, &params, &value, &content_type,
                    &replace);
      /* Stays empty when the properties carry no label, since a failed lookup leaves the variable
         as it was. */
      const gchar* label = "";
      g_variant_lookup(properties, SECRET_IFACE "Item.Label", "&s", &label);
      GVariant* attributes =
          g_variant_lookup_value(properties, SECRET_IFACE "Item.Attributes", G_VARIANT_TYPE("a{ss}"));
      /* An item without attributes gets an empty dictionary. It is sunk so that both cases hold
         one real reference, which the single release further down fits. */
      if (attributes == NULL)
        attributes = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{ss}"), NULL, 0));
      if (replace) {
        /* Goes from the end to the start, because removing an entry moves the later ones down:
           with three items the indexes visited are 2, 1 and 0, and none is skipped. */
        for (guint i = g_items->len; i > 0; i--) {
          Item* old = g_ptr_array_index(g_items, i - 1);
          GVariant* held = g_variant_ref_sink(attributes_variant(old->attributes));
          const gboolean same = g_variant_equal(held, attributes);
          g_variant_unref(held);
          if (same) g_ptr_array_remove_index(g_items, i - 1);
        }
      }
      GBytes* bytes = g_variant_get_data_as_bytes(value);
      /* A replacement is a new item with a new id, so the path in the reply differs from that of
         the item it replaces. */
      Item* item = add_item(label, attributes, bytes, content_type);
      g_bytes_unref(bytes);
      save_store();
      gchar* made = item_path(item);
      GVariant* reply = g_variant_new("(oo)", made, kNoPrompt);
      g_free(made);
      g_variant_unref(attributes);
      g_variant_unref(properties);
      g_variant_unref(params);
      g_variant_unref(value);
      return reply;
    }
    if (strcmp(member, "SearchItems") == 0) {
      GVariant* attributes = g_variant_get_child_value(body, 0);
      GPtrArray* found = g_locked ? g_ptr_array_new_with_free_func(g_free) : search(attributes);
      GVariant* reply = g_variant_new("(@ao)", object_paths(found));
      g_ptr_array_unref(found);
      g_variant_unref(attributes);
      return reply;
    }
  }

  if (strcmp(iface, SECRET_IFACE "Item") == 0) {
    /* NULL for a path without an item; the tests below then fail and the call ends as an unknown
       method. */
    Item* item = item_at(path);
    if (item != NULL && strcmp(member, "Delete") == 0) {
      remove_item(item);
      return g_variant_new("(o)", kNoPrompt);
    }
    if (item != NULL && strcmp(member, "GetSecret") == 0 && g_locked) {
      *error_name = "org.freedesktop.Secret.Error.IsLocked";
      *error_text = g_strdup("the item is locked");
      return NULL;
    }
    if (item != NULL && strcmp(member, "GetSecret") == 0) {
      const gchar* session = NULL;
      g_variant_get(body, "(&o)", &session);
      return g_variant_new("(@(oayays))", secret_struct(item, session));
    }
  }

  if (strcmp(iface, SECRET_IFACE "Session") == 0 && strcmp(member, "Close") == 0) return g_variant_new("()");
  /* An unlock prompt waits for the person (USR1); its caller may dismiss it. */
  if (g_lockable && strcmp(iface, SECRET_IFACE "Prompt") == 0 && g_str_has_prefix(path, PROMPT_PREFIX)) {
    if (strcmp(member, "Prompt") == 0) {
      /* The collection may have been unlocked between the reply to Unlock and this call. No USR1
         would follow for such a prompt, so it completes by itself instead of waiting. */
      if (g_locked)
        g_ptr_array_add(g_waiting_prompts, g_strdup(path));
      else
        g_idle_add(complete_later, g_strdup(path));
      return g_variant_new("()");
    }
    if (strcmp(member, "Dismiss") == 0) {
      /* Taken off the waiting list first, so that a later USR1 or USR2 does not complete it a
         second time. A prompt that was not waiting is still reported as dismissed. */
      for (guint i = 0; i < g_waiting_prompts->len; i++) {
        if (strcmp(g_ptr_array_index(g_waiting_prompts, i), path) == 0) {
          g_ptr_array_remove_index(g_waiting_prompts, i);
          break;
        }
      }
      g_idle_add(complete_dismissed, g_strdup(path));
      return g_variant_new("()");
    }
  }
  /* A prompt takes Prompt and Dismiss and never sends its Completed signal. */
  if (strcmp(iface, SECRET_IFACE "Prompt") == 0 && g_str_has_prefix(path, PROMPT_PREFIX) &&
      (strcmp(member, "Prompt") == 0 || strcmp(member, "Dismiss") == 0))
    return g_variant_new("()");

  *error_name = "org.freedesktop.DBus.Error.UnknownMethod";
  *error_text = g_strdup_printf("no method %s.%s at %s", iface, member, path);
  return NULL;
}

/* Owns the reference to the call and releases it at the end. It runs directly from take_call or as
   a one-shot timer, and the answer is worked out here, so a delayed call sees the items and the
   lock as they are when the delay is over, not when it came. */
static gboolean send_answer(gpointer data) {
  GDBusMessage* call = data;
  const gchar* error_name = NULL;
  gchar* error_text = NULL;
  GVariant* reply_body = answer(call, &error_name, &error_text);
  GDBusMessage* reply = NULL;
  if (reply_body != NULL) {
    reply = g_dbus_message_new_method_reply(call);
    /* The message takes over the floating reply, so the body is not released here. */
    g_dbus_message_set_body(reply, reply_body);
  } else {
    reply = g_dbus_message_new_method_error_literal(call, error_name, error_text);
  }
  g_free(error_text);
  /* A caller may say that it wants no reply. The call has been carried out all the same, and the
     "answered" line is still written. */
  if ((g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0)
    g_dbus_connection_send_message(g_bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
  fprintf(stderr, "standin: answered %s\n",
          g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "");
  g_object_unref(reply);
  g_object_unref(call);
  return G_SOURCE_REMOVE;
}

/* On the main loop: a call to hold or to answer after the delay. */
static gboolean take_call(gpointer data) {
  GDBusMessage* call = data;
  fprintf(stderr, "standin: call %s %s.%s\n",
          g_dbus_message_get_path(call) ? g_dbus_message_get_path(call) : "",
          g_dbus_message_get_interface(call) ? g_dbus_message_get_interface(call) : "",
          g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "");
  if (g_never) {
    /* The array takes over the reference and keeps it until the loop has ended. */
    g_ptr_array_add(g_swallowed, call);
  } else if (g_delay_ms == 0) {
    send_answer(call);
  } else {
    /* Each call has its own timer, so delays overlap and do not add up: with N = 100, calls that
       come at 0 and 10 ms are answered at about 100 and 110 ms. */
    g_timeout_add(g_delay_ms, send_answer, call);
  }
  return G_SOURCE_REMOVE;
}

/* On the connection's worker thread: every call addressed to this process is taken from GDBus's
 * own handling (which would answer it at once) and handed to the main loop. */
static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                            gpointer data) {
  (void)connection;
  (void)data;
  /* Outgoing messages, replies and signals must pass untouched; the reply to this process's own
     RequestName is among them. */
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  /* Returning NULL below tells GDBus that the message has been dealt with, and the filter's
     reference goes on to take_call. The worker thread does not own the default context, so the
     call is queued for the main loop and not run here. */
  g_main_context_invoke(NULL, take_call, message);
  return NULL;
}

static gboolean on_stop(gpointer data) {
  (void)data;
  g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

/* Makes a lost bus an ordinary end of the loop, with exit code 0; main turns off GDBus's own exit
   on close so that this is reached. */
static void on_closed(GDBusConnection* connection, gboolean remote, GError* error, gpointer data) {
  (void)connection;
  (void)remote;
  (void)error;
  (void)data;
  g_main_loop_quit(g_loop);
}

/* Exits with 2 for wrong arguments, 1 when the bus or the name cannot be had, and 0 once the loop
   has ended. */
int main(int argc, char** argv) {
  gboolean mode_given = FALSE;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--never") == 0) {
      g_never = TRUE;
      mode_given = TRUE;
    } else if (strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
      /* Text that does not start with a number reads as 0, which means answering at once. */
      g_delay_ms = (guint)strtoul(argv[++i], NULL, 10);
      mode_given = TRUE;
    } else if (strcmp(argv[i], "--prompt-never") == 0) {
      g_prompt_never = TRUE;
      mode_given = TRUE;
    } else if (strcmp(argv[i], "--locked") == 0) {
      g_lockable = TRUE;
      g_locked = TRUE;
      mode_given = TRUE;
    } else if (strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
      g_store_path = argv[++i];
    } else {
      /* An unknown argument, or an option without its value, cancels a mode given earlier, so the
         usage text is shown. --store alone ends there too, since it is not a mode. */
      mode_given = FALSE;
      break;
    }
  }
  if (!mode_given) {
    fprintf(stderr, "usage: %s (--never | --delay-ms N | --prompt-never | --locked) [--store FILE]\n", argv[0]);
    return 2;
  }
  /* The arrays must exist before load_store, which adds to g_items, and each is given the free
     function that fits what it owns. */
  g_items = g_ptr_array_new_with_free_func(item_free);
  g_swallowed = g_ptr_array_new_with_free_func(g_object_unref);
  g_waiting_prompts = g_ptr_array_new_with_free_func(g_free);
  load_store();
  g_loop = g_main_loop_new(NULL, FALSE);

  GError* error = NULL;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (g_bus == NULL) {
    fprintf(stderr, "standin: no session bus: %s\n", error->message);
    return 1;
  }
  /* By default GDBus would end the process itself when the session bus closes. */
  g_dbus_connection_set_exit_on_close(g_bus, FALSE);
  g_signal_connect(g_bus, "closed", G_CALLBACK(on_closed), NULL);
  /* Set before the name is requested, so that no call sent to the name can reach GDBus's own
     handling. Calls that arrive before the loop runs wait in its queue. */
  g_dbus_connection_add_filter(g_bus, filter, NULL, NULL);
  /* RequestName goes to the bus itself and is answered by it; flag 4: do not queue. */
  GVariant* reply = g_dbus_connection_call_sync(
      g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", SERVICE_NAME, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL,
      &error);
  guint32 owned = 0;
  if (reply != NULL) {
    g_variant_get(reply, "(u)", &owned);
    g_variant_unref(reply);
  }
  /* 1 means that this process is now the name's owner. When another process has it, the bus
     answers with another number and no error, hence the fallback text. */
  if (owned != 1) {
    fprintf(stderr, "standin: could not take %s: %s\n", SERVICE_NAME,
            error ? error->message : "already owned");
    return 1;
  }
  g_unix_signal_add(SIGTERM, on_stop, NULL);
  g_unix_signal_add(SIGINT, on_stop, NULL);
  /* The default action of USR1 and USR2 is to end the process, so both handlers must be in place
     before "ready" tells a test that it may send them. */
  g_unix_signal_add(SIGUSR1, on_unlock_signal, NULL);
  g_unix_signal_add(SIGUSR2, on_dismiss_signal, NULL);
  printf("ready\n");
  /* Standard output is fully buffered when it is a pipe, and without the flush a test waiting for
     the line would not get it while the loop runs. */
  fflush(stdout);
  g_main_loop_run(g_loop);
  g_ptr_array_unref(g_swallowed);
  g_ptr_array_unref(g_items);
  g_object_unref(g_bus);
  return 0;
}
