"""The planted sources of check-file-readers.py's self-test: each path with its text and the number
of findings the check reports in it."""

PLANTED = {
    # Each reported: every way of reading a file past the reader.
    "src/a/planted.cpp": (
        "#include <fstream>\n"
        "std::string read(const std::filesystem::path& p) {\n"
        "  std::ifstream in(p, std::ios::binary);\n"
        "  std::fstream both(p);\n"
        "  FILE* f = fopen(p.c_str(), \"rb\");\n"
        "  FILE* g = std::fopen(p.c_str(), \"a+\");\n"
        "  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);\n"
        "  int at = ::openat(dir, \"x\", O_RDONLY | O_NONBLOCK);\n"
        "  int bare = open(p.c_str(), O_CLOEXEC);\n"
        "  int flagged = ::open(p.c_str(), kReadFlags);\n"
        "  int unknown = ::open(p.c_str(), flags);\n"
        "  std::basic_ifstream<char> wide(p);\n"
        "  GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(p.c_str(), 16, 16, &error);\n"
        "  g_file_get_contents(p.c_str(), &text, &length, nullptr);\n"
        "  std::filesystem::copy_file(p, q);\n"
        "}\n"
        "constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW;\n", 13),
    # None reported: writes, folders, handles, /proc, our own functions named open, mentions in
    # comments and strings.
    "src/a/allowed.cpp": (
        "void write(const std::filesystem::path& p) {\n"
        "  std::ofstream out(p);\n"
        "  FILE* f = fopen(p.c_str(), \"w\");\n"
        "  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);\n"
        "  int rw = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);\n"
        "  int dir = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);\n"
        "  int place = ::open(p.c_str(), O_PATH | O_CLOEXEC);\n"
        "  std::ifstream status(\"/proc/self/status\");\n"
        "  int maps = ::open(\"/proc/self/maps\", O_RDONLY);\n"
        "  auto db = Database::open(file, 5);\n"
        "  auto box = crypto::open(key, sealed);\n"
        "  auto exchange = client.open(request);\n"
        "  zip_file_t* z = zip_fopen_index(archive, 0, 0);\n"
        "  gdk_pixbuf_loader_write(loader, data, size, nullptr);\n"
        "  auto copied = base::copy_file(from, to);\n"
        "  // std::ifstream in(p); ::open(p, O_RDONLY)\n"
        "  const char* t = \"fopen(p, \\\"r\\\")\";\n"
        "}\n"
        "static Result<Store> open(const std::filesystem::path& file);\n", 0),
    # Allowed: a lock file opened to be locked, an archive from a descriptor base opened, SQLite's
    # own database opened for writing, other system calls, copies of our own and of ranges.
    "src/a/allowed_more.cpp": (
        "void lock(const std::filesystem::path& p) {\n"
        "  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);\n"
        "  ::flock(fd, LOCK_EX);\n"
        "  zip_t* archive = zip_fdopen(file->fd.get(), ZIP_RDONLY, &code);\n"
        "  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);\n"
        "  ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);\n"
        "  std::copy(a.begin(), a.end(), out);\n"
        "  std::ranges::copy(a, out);\n"
        "  auto done = base::copy_file(from, to);\n"
        "  doc.load_from_file(p);\n"
        "  runner.system(command);\n"
        "  archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);\n"
        "  const int log = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT, 0600);\n"
        "  FILE* out = fdopen(log, \"a\");\n"
        "  ::sendfile(log, source_fd, nullptr, n);\n"
        "  zip_t* z = zip_fdopen(log, 0, &code);\n"
        "}\n", 0),
    # The sources allowed to read by name for a reason of their own.
    "src/agent/office/pdf_module/reader.cpp": (
        "auto doc = poppler::document::load_from_file(path, \"\", \"\");\n", 0),
    # Readers of base itself and of the build-time tools are theirs.
    "src/base/reader.cpp": ("int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);\nstd::ifstream in(p);\n", 0),
    "src/app/embed_tool/tool.cpp": ("std::ifstream in(path, std::ios::binary);\n", 0),
}


# Each reported once, in a file of its own: the other ways past the reader.
PLANTED_FORMS = {
    "read_write_then_read": "int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);\nread(fd, buffer, sizeof buffer);\n",
    "read_write_then_pread": "base::UniqueFd fd(::open(p.c_str(), O_RDWR));\n::pread(fd.get(), b, n, 0);\n",
    "read_write_then_mmap": (
        "int fd = open(p.c_str(), O_RDWR | O_CREAT, 0600);\n"
        "void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);\n"),
    "read_write_then_fdopen": (
        "int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);\n"
        "FILE* f = fdopen(fd, \"r+\");\nfgets(line, sizeof line, f);\n"),
    "read_write_then_sendfile": "int fd = ::open(p.c_str(), O_RDWR);\n::sendfile(out, fd, nullptr, size);\n",
    "read_write_then_splice": "const int fd = ::open(p.c_str(), O_RDWR);\nsplice(fd, nullptr, pipe_in, nullptr, n, 0);\n",
    "read_write_then_copy_file_range": (
        "base::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));\n"
        "::copy_file_range(fd.get(), nullptr, out, nullptr, n, 0);\n"),
    "read_write_then_base_read": (
        "base::UniqueFd fd(::open(p.c_str(), O_RDWR));\nauto text = base::read_file_range(fd.get(), 0, kMax);\n"),
    "syscall_openat": "long fd = ::syscall(SYS_openat, AT_FDCWD, p.c_str(), O_RDONLY);\n",
    "syscall_open": "long fd = syscall(SYS_open, p.c_str(), 0);\n",
    "syscall_openat2": "long fd = syscall(__NR_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);\n",
    "open_with_zero_flags": "int fd = open(p.c_str(), 0);\n",
    "popen_cat": "FILE* pipe = popen((\"cat \" + p.string()).c_str(), \"r\");\n",
    "system_cat": "int rc = std::system((\"cat \" + p.string() + \" > out\").c_str());\n",
    "g_spawn_command_line": "g_spawn_command_line_sync(\"cat /home/user/.ssh/id\", &out, nullptr, &status, &error);\n",
    "g_spawn_sync": "g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &st, &e);\n",
    "g_spawn_async": "g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, &e);\n",
    "poppler_load": "auto doc = poppler::document::load_from_file(path, \"\", \"\");\n",
    "zip_open": "zip_t* archive = zip_open(p.c_str(), ZIP_RDONLY, &code);\n",
    "mapped_file_source": "boost::iostreams::mapped_file_source mapped(p.string());\n",
    "mapped_file_braces": "boost::iostreams::mapped_file_source mapped{p.string()};\n",
    "beast_file": "boost::beast::file f;\nf.open(p.c_str(), boost::beast::file_mode::read, ec);\n",
    "beast_file_posix": "beast::file_posix f;\n",
    "g_file_load_contents": "g_file_load_contents(file, nullptr, &bytes, &length, nullptr, &error);\n",
    "g_file_new_for_path": "GFile* file = g_file_new_for_path(p.c_str());\n",
    "gtk_image_new_from_file": "GtkWidget* image = gtk_image_new_from_file(p.c_str());\n",
    "rsvg_handle_new_from_file": "RsvgHandle* svg = rsvg_handle_new_from_file(p.c_str(), &error);\n",
    "sqlite_read_only": "sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);\n",
    "sqlite_read_only_bound": (
        "constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;\n"
        "sqlite3_open_v2(p.c_str(), &db, kFlags, nullptr);\n"),
    "filesystem_copy": "std::filesystem::copy(p, staged);\n",
    "fs_copy_options": "fs::copy(p, staged, fs::copy_options::recursive);\n",
}
for _form, _text in PLANTED_FORMS.items():
    PLANTED["src/forms/" + _form + ".cpp"] = ("void f(const std::filesystem::path& p) {\n" + _text + "}\n", 1)


# The same past the reader through the further forms: a mode or flags chosen at run time, a library
# loaded by name, a program run to read, GTK's, WebKit's and curl's readers, Boost's, SQLite's open
# without flags, a descriptor duplicated from one opened for reading and writing.
PLANTED_FORMS_MORE = {
    "fopen_mode_chosen": "FILE* f = fopen(p.c_str(), read ? \"rb\" : \"wb\");\n",
    "fopen_mode_chosen_path_literal": "FILE* f = std::fopen(\"/var/run/x\", read ? \"r\" : \"w\");\n",
    "open_flags_chosen": "int fd = ::open(p.c_str(), write ? O_WRONLY | O_CREAT : O_RDONLY, 0600);\n",
    "open_flags_chosen_inside": "int fd = open(p.c_str(), O_CLOEXEC | (w ? O_WRONLY : O_RDONLY));\n",
    "open_flags_rebound": (
        "int flags = O_WRONLY | O_CREAT;\nif (!write) flags = O_RDONLY;\n"
        "int fd = ::open(p.c_str(), flags, 0600);\n"),
    "sqlite_flags_chosen": (
        "sqlite3_open_v2(p.c_str(), &db, ro ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, nullptr);\n"),
    "sqlite_flags_unseen": "sqlite3_open_v2(p.c_str(), &db, flags, nullptr);\n",
    "sqlite_uri_read_only": (
        "sqlite3_open_v2(\"file:x.db?mode=ro\", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);\n"),
    "sqlite3_open": "sqlite3_open(p.c_str(), &db);\n",
    "sqlite3_open16": "sqlite3_open16(wide.c_str(), &db);\n",
    "dlopen": "void* lib = dlopen(p.c_str(), RTLD_NOW);\n",
    "dlmopen": "void* lib = ::dlmopen(LM_ID_NEWLM, p.c_str(), RTLD_LAZY);\n",
    "execl_cat": "execl(\"/bin/cat\", \"cat\", p.c_str(), nullptr);\n",
    "execvp_cat": "::execvp(\"cat\", argv);\n",
    "posix_spawnp_cat": "posix_spawnp(&pid, \"cat\", nullptr, nullptr, argv, environ);\n",
    "g_subprocess_cat": "GSubprocess* s = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &e, \"cat\", p.c_str(), nullptr);\n",
    "gtk_builder_file": "GtkBuilder* b = gtk_builder_new_from_file(p.c_str());\n",
    "gtk_css_path": "gtk_css_provider_load_from_path(provider, p.c_str(), &error);\n",
    "gtk_window_icon": "gtk_window_set_icon_from_file(GTK_WINDOW(w), p.c_str(), &error);\n",
    "webkit_file_uri": "webkit_web_view_load_uri(view, \"file:///home/user/.ssh/id_ed25519\");\n",
    "webkit_file_base": "webkit_web_view_load_html(view, html, \"file:///\");\n",
    "webkit_file_access": "webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);\n",
    "curl_mime_filedata": "curl_mime_filedata(part, p.c_str());\n",
    "curl_form_file": "curl_formadd(&post, &last, CURLFORM_COPYNAME, \"f\", CURLFORM_FILE, p.c_str(), CURLFORM_END);\n",
    "curl_cookie_file": "curl_easy_setopt(curl, CURLOPT_COOKIEFILE, p.c_str());\n",
    "curl_file_url": "curl_easy_setopt(curl, CURLOPT_URL, \"file:///etc/passwd\");\n",
    "boost_load_string_file": "boost::filesystem::load_string_file(p, text);\n",
    "dup_read_write": "int fd = ::open(p.c_str(), O_RDWR);\nint copy = ::dup(fd);\nread(copy, b, n);\n",
    "dup_fcntl_read_write": (
        "base::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));\n"
        "base::UniqueFd other(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));\n::pread(other.get(), b, n, 0);\n"),
    "dup2_read_write": "const int fd = ::open(p.c_str(), O_RDWR);\n::dup2(fd, target);\n::read(target, b, n);\n",
}
for _form, _text in PLANTED_FORMS_MORE.items():
    PLANTED["src/forms_more/" + _form + ".cpp"] = ("void f(const std::filesystem::path& p) {\n" + _text + "}\n", 1)
# The sources allowed to load a library or run a program by name: that alone, any other reader of
# theirs is reported.
# Further still: the wide streams, the other opens, GLib's module loader and Boost's, Boost's file
# devices and processes, GLib's and GTK's further readers by name, WebKit's file access by its
# property names and a file: address held by a name, flags bound by a macro or braces, a name
# given std::filesystem.
PLANTED_FORMS_FURTHER = {
    "wifstream": "std::wifstream in(p);\n",
    "wfilebuf": "std::wfilebuf buf;\n",
    "openat64": "int fd = ::openat64(dir, \"x\", O_RDONLY | O_CLOEXEC);\n",
    "open_by_handle_at": "int fd = open_by_handle_at(mount_fd, handle, O_RDONLY);\n",
    "g_module_open": "GModule* m = g_module_open(p.c_str(), G_MODULE_BIND_LAZY);\n",
    "boost_dll": "boost::dll::shared_library lib(p.string());\n",
    "iostreams_file_source": "boost::iostreams::file_source source(p.string());\n",
    "iostreams_alias_descriptor": (
        "namespace io = boost::iostreams;\nio::stream<io::file_descriptor_source> in(p.string());\n"),
    "boost_process_system": "int rc = boost::process::system(\"/bin/cat\", p.string());\n",
    "boost_process_alias_child": "namespace bp = boost::process;\nbp::child c(\"cat\", p.string());\n",
    "g_file_new_for_uri": "GFile* file = g_file_new_for_uri(uri.c_str());\n",
    "g_file_new_for_commandline_arg": "GFile* file = g_file_new_for_commandline_arg(p.c_str());\n",
    "g_key_file_dirs": "g_key_file_load_from_dirs(kf, \"x.ini\", dirs, nullptr, G_KEY_FILE_NONE, &e);\n",
    "gdk_pixbuf_get_file_info": "gdk_pixbuf_get_file_info(p.c_str(), &w, &h);\n",
    "gtk_icon_theme_search_path": "gtk_icon_theme_add_search_path(theme, p.c_str());\n",
    "webkit_property_file_access": "g_object_set(settings, \"allow-file-access-from-file-urls\", TRUE, nullptr);\n",
    "webkit_property_universal": (
        "WebKitSettings* s = webkit_settings_new_with_settings(\"allow-universal-access-from-file-urls\", on, NULL);\n"),
    "webkit_file_uri_named": (
        "const std::string uri = \"file://\" + p.string();\nwebkit_web_view_load_uri(view, uri.c_str());\n"),
    "open_flags_macro": "#define READ_FLAGS (O_RDONLY | O_CLOEXEC)\nint fd = open(p.c_str(), READ_FLAGS);\n",
    "open_flags_braces": "const int flags{O_RDONLY | O_CLOEXEC};\nint fd = open(p.c_str(), flags);\n",
    "filesystem_alias_copy": "namespace stdfs = std::filesystem;\nstdfs::copy_file(p, staged);\n",
}
for _form, _text in PLANTED_FORMS_FURTHER.items():
    PLANTED["src/forms_further/" + _form + ".cpp"] = ("void f(const std::filesystem::path& p) {\n" + _text + "}\n", 1)
PLANTED["src/a/allowed_forms_further.cpp"] = (
    "namespace io = boost::iostreams;\n"
    "void g(const std::filesystem::path& p) {\n"
    "  io::stream<io::file_descriptor_sink> out(p.string());\n"
    "  boost::iostreams::file_sink sink(p.string());\n"
    "  g_object_set(settings, \"allow-file-access-from-file-urls\", FALSE, \"enable-javascript\", TRUE, nullptr);\n"
    "  const std::string start = \"https://example.org/\";\n"
    "  webkit_web_view_load_uri(view, start.c_str());\n"
    "  const int flags{O_WRONLY | O_CREAT};\n"
    "  int fd = open(p.c_str(), flags, 0600);\n"
    "  process.system(command);\n"
    "}\n", 0)
PLANTED["src/agent/office/pdf_module.cpp"] = (
    "void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);\nstd::ifstream in(p);\n::execv(p.c_str(), argv);\n", 2)
PLANTED["src/app/runtime/app_run.cpp"] = ("::execv(exe.c_str(), argv);\nvoid* h = dlopen(p.c_str(), RTLD_NOW);\n", 1)
# None reported: the same names where they read nothing, or read only what the application chose.
PLANTED["src/a/allowed_forms_more.cpp"] = (
    "void g(const std::filesystem::path& p) {\n"
    "  FILE* f = std::fopen(\"/var/run/x\", \"w\");\n"
    "  FILE* g = fopen(p.c_str(), append ? \"a\" : \"w\");\n"
    "  int fd = ::open(p.c_str(), write ? O_WRONLY | O_CREAT : O_PATH, 0600);\n"
    "  int out = ::open(p.c_str(), kWriteFlags, 0600);\n"
    "  sqlite3_open_v2(p.c_str(), &db, kOwnFlags, nullptr);\n"
    "  webkit_web_view_load_uri(view, config.start_uri.c_str());\n"
    "  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);\n"
    "  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());\n"
    "  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, nullptr);\n"
    "  const int lock = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);\n"
    "  int again = ::dup(lock);\n"
    "  ::flock(again, LOCK_EX);\n"
    "  ::dup2(null, STDOUT_FILENO);\n"
    "  loader.dlopen(name);\n"
    "  runner.execvp(command);\n"
    "}\n"
    "constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC;\n"
    "constexpr int kOwnFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;\n", 0)
# Further past the reader: a flag that reads masked off, the system's open taken as a value, its
# fortified form, a child's file opened for it, a shell's expansion, the readers by name of Boost's
# property trees, libxml2, libarchive and libmagic, a descriptor read and written handed straight
# to a stream that reads.
PLANTED_FORMS_HIDDEN = {
    "flag_masked": "int fd = ::open(p.c_str(), O_RDONLY | (0 & O_DIRECTORY));\n",
    "open_pointer": "int (*opener)(const char*, int, ...) = ::open;\nint fd = opener(p.c_str(), O_RDONLY);\n",
    "open_fortified": "int fd = __open_2(p.c_str(), O_RDONLY);\n",
    "wordexp": "wordexp(pattern.c_str(), &words, 0);\n",
    "spawn_addopen": "posix_spawn_file_actions_addopen(&actions, 0, p.c_str(), O_RDONLY, 0);\n",
    "property_tree_read_json": "boost::property_tree::ptree tree;\nboost::property_tree::read_json(p.string(), tree);\n",
    "xml_read_file": "xmlDocPtr doc = xmlReadFile(p.c_str(), nullptr, 0);\n",
    "archive_read_open_filename": "archive_read_open_filename(a, p.c_str(), 10240);\n",
    "magic_load": "magic_load(cookie, p.c_str());\n",
    "fdopen_of_open": "FILE* f = fdopen(::open(p.c_str(), O_RDWR | O_CLOEXEC), \"r+\");\n",
}
for _form, _text in PLANTED_FORMS_HIDDEN.items():
    PLANTED["src/forms_hidden/" + _form + ".cpp"] = ("void f(const std::filesystem::path& p) {\n" + _text + "}\n", 1)
# None reported: the same where nothing is read.
PLANTED["src/a/allowed_forms_hidden.cpp"] = (
    "namespace pt = boost::property_tree;\n"
    "void g(const std::filesystem::path& p) {\n"
    "  int dir = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | (0 & O_NOFOLLOW));\n"
    "  posix_spawn_file_actions_addopen(&actions, 1, p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);\n"
    "  FILE* log = fdopen(::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT, 0600), \"a\");\n"
    "  const auto mode = std::ios::openmode{};\n"
    "  bool was = state.open;\n"
    "  pt::write_json(p.string(), tree);\n"
    "  magic.load(name);\n"
    "}\n", 0)
