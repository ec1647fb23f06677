"""The planted sources of check-background-jobs.py's self-test: each path with its text and the number
of findings the check reports in it."""

PLANTED = {
    # Each reported: every way of starting a job past the helper.
    "src/a/planted.cpp": (
        "void start(App& app) {\n"
        "  boost::asio::post(app.blocking, [store] { sweep(*store); });\n"
        "  asio::defer(strand_, [self] { self->close(); });\n"
        "  std::thread([note] { send(note); }).detach();\n"
        "  std::thread worker([&] { work(); });\n"
        "  thread_ = std::jthread{[this] { run(); }};\n"
        "  std::vector<std::thread> threads;\n"
        "  threads.emplace_back([&] { io.run(); });\n"
        "  asio::co_spawn(executor, reader(std::move(shares)), asio::detached);\n"
        "  boost::asio::co_spawn(io_, run(self),\n"
        "                        asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));\n"
        "  asio::co_spawn(strand, serve(socket), [keep](std::exception_ptr) {});\n"
        "}\n", 9),
    # None reported: the helper's forms, awaited and marked posts, threads declared or taken from
    # the helper, awaited spawns, other functions named post, mentions in comments and strings.
    "src/a/allowed.cpp": (
        "void start(App& app) {\n"
        "  base::start_job(app.blocking, \"attachment sweep\", [store] { sweep(*store); });\n"
        "  base::spawn_detached(executor, \"mesh reader\", reader(std::move(shares)));\n"
        "  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);\n"
        "  // The waiter's completion: the handler resumes it on its own executor.\n"
        "  // completion: hands the result back to the awaiting operation\n"
        "  asio::post(home, std::move(handler));\n"
        "  asio::defer(w.executor, std::move(h));  // completion: the waiter's handler\n"
        "  shell::post([] { quit(); });\n"
        "  post([this] { g_bus_get(); });\n"
        "  std::thread thread_;\n"
        "  std::thread ending;\n"
        "  const auto n = std::thread::hardware_concurrency();\n"
        "  std::thread probe = base::start_waited_thread(\"probe\", failure, [&] { look(); });\n"
        "  thread_ = base::start_thread(\"writer\", [this] { run(); });\n"
        "  std::vector<std::thread> threads;\n"
        "  threads.emplace_back(base::start_thread(\"runtime\", [&] { io.run(); }));\n"
        "  auto v = asio::co_spawn(executor, answer(), asio::use_future);\n"
        "  asio::co_spawn(strand, serve(socket), [keep](std::exception_ptr e) { note(e); });\n"
        "  // asio::post(pool, job); std::thread([] {}); co_spawn(x, y, asio::detached)\n"
        "  const char* t = \"asio::post(pool, job) co_spawn(a, b, detached)\";\n"
        "  crypto_sign_verify_detached(sig, m, n, key);\n"
        "}\n", 0),
    # base is held to the rule as well, outside the helper's own files.
    # Each reported: the same through an alias of asio's namespace, a using-declaration, dispatch,
    # the other ways to start a thread, a generic handler that drops the exception, and a thread
    # member made in a constructor's initialiser list.
    "src/a/planted_more.cpp": (
        "namespace net = boost::asio;\n"
        "void more(App& app) {\n"
        "  net::post(pool, [store] { sweep(*store); });\n"
        "  asio::dispatch(app.blocking, [store] { sweep(*store); });\n"
        "  auto f = std::async(std::launch::async, [] { work(); });\n"
        "  pthread_create(&tid, nullptr, &run, this);\n"
        "  GThread* t = g_thread_new(\"worker\", &run, this);\n"
        "  asio::co_spawn(ex, serve(socket), [](auto) {});\n"
        "  asio::co_spawn(ex, answer(), [keep](std::exception_ptr, int) {});\n"
        "}\n"
        "class Writer {\n"
        "  Writer() : other_(1), worker_([this] { run(); }) {}\n"
        "  explicit Writer(int) : ok_(base::start_thread(\"writer\", [this] { run(); })) {}\n"
        "  int other_;\n"
        "  std::jthread worker_;\n"
        "  std::thread ok_;\n"
        "};\n", 8),
    "src/a/planted_using.cpp": (
        "using boost::asio::post;\n"
        "void f(Pool& pool) { post(pool, [] { work(); }); }\n", 1),
    # None reported: the same names where they start no job.
    "src/a/allowed_more.cpp": (
        "namespace net = boost::asio;\n"
        "void more(App& app) {\n"
        "  co_await net::post(executor, asio::use_awaitable);\n"
        "  co_await asio::dispatch(strand, asio::use_awaitable);\n"
        "  auto reply = co_await running->app->dispatch(std::move(payload));\n"
        "  table.dispatch(request);\n"
        "  asio::dispatch(impl_->strand, [impl = impl_] { impl->stop(); });\n"
        "  GThread* self = g_thread_self();\n"
        "  asio::co_spawn(ex, serve(socket), [](auto e) { note(e); });\n"
        "  // std::async(run); pthread_create(&t, 0, run, 0); g_thread_new(\"x\", run, 0)\n"
        "}\n"
        "class Writer {\n"
        "  Writer() : worker_(base::start_thread(\"writer\", [this] { run(); })) {}\n"
        "  Writer(std::jthread t) : worker_(std::move(t)) {}\n"
        "  std::jthread worker_;\n"
        "};\n", 0),
    "src/base/runtime_like.cpp": ("void f() { std::thread([] { loop(); }).detach(); }\n", 1),
    "src/base/background.hpp": ("void f() { boost::asio::post(ex, Job{name, fn}); std::thread(Job{}); }\n", 0),
}


# Each reported once, in a file of its own: the further ways past the helper.
PLANTED_FORMS = {
    "handler_ignores_exception": "asio::co_spawn(ex, serve(socket), [keep](std::exception_ptr) { note(\"done\"); });\n",
    "handler_ignores_named_exception": (
        "asio::co_spawn(ex, serve(socket), [keep](std::exception_ptr e) { note(\"done\"); });\n"),
    "handler_ignores_generic_exception": "asio::co_spawn(ex, answer(), [](auto, int n) { count(n); });\n",
    "handler_rethrows": (
        "asio::co_spawn(ex, serve(socket), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });\n"),
    "handler_throws": (
        "asio::co_spawn(ex, serve(socket), [](std::exception_ptr e) {\n"
        "  if (e) throw std::runtime_error(\"served\");\n});\n"),
    "detached_through_variable": "auto token = asio::detached;\nasio::co_spawn(ex, serve(socket), token);\n",
    "detached_through_constant": (
        "constexpr auto kFireAndForget = boost::asio::detached;\n"
        "boost::asio::co_spawn(ex, serve(socket), kFireAndForget);\n"),
    "use_future_dropped": "asio::co_spawn(ex, serve(socket), asio::use_future);\n",
    "use_future_dropped_void": "(void)boost::asio::co_spawn(ex, serve(socket), boost::asio::use_future);\n",
    "thread_alias": "using Worker = std::thread;\nWorker w([&] { work(); });\n",
    "thread_typedef": "typedef std::jthread Runner;\nauto r = Runner([&] { work(); });\n",
    "make_unique_thread": "auto t = std::make_unique<std::thread>([&] { work(); });\n",
    "make_shared_jthread": "auto t = std::make_shared<std::jthread>([&] { work(); });\n",
    "boost_thread": "boost::thread t([&] { work(); });\n",
    "boost_thread_group": "boost::thread_group group;\ngroup.create_thread([&] { work(); });\n",
    "boost_async": "auto f = boost::async(boost::launch::async, [&] { work(); });\n",
    "g_idle_add": "g_idle_add(&on_idle, this);\n}\ngboolean on_idle(gpointer data) {\n  step();\n  return G_SOURCE_REMOVE;\n",
    "g_timeout_add_full": (
        "g_timeout_add_full(G_PRIORITY_DEFAULT, 100, &d::fire, new Fn(std::move(fn)), &d::drop);\n"),
    "g_idle_add_lambda": "g_idle_add(+[](gpointer) -> gboolean { step(); return FALSE; }, nullptr);\n",
    "execute_on_executor": "executor.execute([store] { sweep(*store); });\n",
    "execute_required": "asio::require(ex, asio::execution::blocking.never).execute([] { work(); });\n",
    "execution_execute": "boost::asio::execution::execute(pool.get_executor(), [] { work(); });\n",
    "macro_names_post": "#define IN_POOL boost::asio::post\nIN_POOL(pool, [] { work(); });\n",
    "macro_passes_detached": (
        "#define SPAWN(ex, task, token) boost::asio::co_spawn(ex, task, token)\n"
        "SPAWN(ex, serve(socket), asio::detached);\n"),
    "macro_names_thread": "#define WORKER std::thread\nWORKER w([&] { work(); });\n",
    "g_source_set_callback": (
        "GSource* s = g_timeout_source_new(10);\ng_source_set_callback(s, on_tick, this, nullptr);\n}\n"
        "gboolean on_tick(gpointer data) {\n  step();\n  return G_SOURCE_REMOVE;\n"),
    "g_unix_signal_add": "g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { quit(); return TRUE; }, this);\n",
    "g_io_add_watch": "g_io_add_watch(channel, G_IO_IN, &on_readable, this);\n",
    "g_child_watch_add": "g_child_watch_add(pid, +[](GPid, gint, gpointer) { reap(); }, this);\n",
    "g_unix_fd_add": "g_unix_fd_add(fd, G_IO_IN, &on_readable, this);\n",
    "handler_rethrows_after_try": (
        "asio::co_spawn(ex, serve(socket), [](std::exception_ptr e) {\n"
        "  try { note(); } catch (...) {}\n  if (e) std::rethrow_exception(e);\n});\n"),
    "handler_catch_rethrows": (
        "asio::co_spawn(ex, serve(socket), [](std::exception_ptr e) {\n"
        "  try { if (e) std::rethrow_exception(e); } catch (const std::exception&) { throw; }\n});\n"),
    "use_future_ignored": "std::ignore = asio::co_spawn(ex, serve(socket), asio::use_future);\n",
    "deque_of_threads": "std::deque<std::thread> workers;\nworkers.emplace_back([&] { work(); });\n",
    "optional_thread": "std::optional<std::jthread> worker;\nworker.emplace([&] { work(); });\n",
    "thrd_create": "thrd_create(&t, body, nullptr);\n",
}
for _form, _text in PLANTED_FORMS.items():
    PLANTED["src/forms/" + _form + ".cpp"] = ("void f() {\n" + _text + "}\n", 1)
# None reported: the same names where they start no job, or hand its failure on.
PLANTED["src/a/allowed_forms.cpp"] = (
    "using Threads = std::vector<std::thread>;\n"
    "#define TV_NAME \"reader\"\n"
    "void f() {\n"
    "  asio::co_spawn(ex, answer(), [p](std::exception_ptr e, int v) { p->settle(e, v); });\n"
    "  asio::co_spawn(ex, answer(), [p](std::exception_ptr e) mutable { if (e) p.set_exception(e); });\n"
    "  auto token = asio::use_awaitable;\n"
    "  co_await asio::co_spawn(ex, answer(), token);\n"
    "  asio::co_spawn(ex, serve(socket), asio::use_future).get();\n"
    "  auto done = asio::co_spawn(ex, serve(socket), asio::use_future);\n"
    "  done.wait();\n"
    "  return asio::co_spawn(ex, serve(socket), asio::use_future);\n"
    "  auto t = std::make_unique<std::thread>(base::start_thread(\"w\", [&] { work(); }));\n"
    "  auto empty = std::make_unique<std::thread>();\n"
    "  g_idle_add(&on_idle, this);\n"
    "  g_timeout_add(10, +[](gpointer) -> gboolean { base::run_job(\"tick\", [] { step(); }); return FALSE; }, this);\n"
    "  statement.execute();\n"
    "  runner->execute(request);\n"
    "  base::spawn_detached(ex, TV_NAME, serve(socket));\n"
    "  asio::co_spawn(ex, serve(socket), [](std::exception_ptr e) {\n"
    "    if (!e) return;\n"
    "    try { std::rethrow_exception(e); } catch (const std::exception& x) { note(x.what()); }\n"
    "  });\n"
    "  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { base::run_job(\"quit\", [] { quit(); }); return TRUE; }, this);\n"
    "  std::optional<std::thread> later;\n"
    "  later.emplace(base::start_thread(\"w\", [&] { work(); }));\n"
    "}\n"
    "gboolean on_idle(gpointer data) {\n"
    "  base::run_job(\"idle step\", [&] { step(); });\n"
    "  return G_SOURCE_REMOVE;\n"
    "}\n", 0)

# Further past the helper: a handler that only silences its exception, a thread made with a named
# callable, a completion handler or a dispatched one that throws, a spawn detached through a
# variadic macro of another file.
PLANTED_FORMS_HIDDEN = {
    "handler_silences_exception": "asio::co_spawn(ex, serve(socket), [](std::exception_ptr e) { (void)e; });\n",
    "make_unique_named_callable": "auto t = std::make_unique<std::thread>(fn);\n",
    "async_wait_throws": (
        "timer_.async_wait([](const boost::system::error_code& ec) {\n"
        "  if (ec) throw std::runtime_error(\"timer\");\n});\n"),
    "spawn_macro_elsewhere": "TV_SPAWN_ALL(ex, serve(socket), asio::detached);\n",
    "dispatch_throws": "asio::dispatch(strand_, [this] { if (!open_) throw std::logic_error(\"closed\"); });\n",
}
for _form, _text in PLANTED_FORMS_HIDDEN.items():
    PLANTED["src/forms_hidden/" + _form + ".cpp"] = ("void f() {\n" + _text + "}\n", 1)
PLANTED["src/forms_hidden/spawn.hpp"] = ("#define TV_SPAWN_ALL(...) boost::asio::co_spawn(__VA_ARGS__)\n", 0)
# None reported: the same where the exception is read or nothing throws.
PLANTED["src/a/allowed_forms_hidden.cpp"] = (
    "void f() {\n"
    "  asio::co_spawn(ex, serve(socket), [](std::exception_ptr e) { (void)e; note(e); });\n"
    "  auto t = std::make_unique<std::thread>(std::move(other));\n"
    "  timer_.async_wait([this](const boost::system::error_code& ec) { if (!ec) tick(); });\n"
    "  socket_.async_read_some(buffer, [](auto ec, std::size_t) {\n"
    "    try { if (ec) throw std::runtime_error(\"x\"); } catch (...) { note(); }\n  });\n"
    "  asio::dispatch(strand_, [this] { close(); });\n"
    "  TV_SPAWN_ALL(ex, serve(socket), [](std::exception_ptr e) { note(e); });\n"
    "}\n", 0)

# Past the helper through a macro the tree does not define (a system header's, or the command
# line's): a coroutine or asio's detached handed to it, or such a macro as co_spawn's token. The
# coroutine given as a call of a function declared as an awaitable, a member function of that kind,
# a variable holding one, a lambda coroutine, or a text naming awaitable.
PLANTED_FORMS_UNSEEN = {
    "unseen_macro_detached": "EXT_SPAWN(ex, serve(socket), asio::detached);\n",
    "unseen_macro_boost_detached": "EXT_SPAWN(strand_, serve(socket), boost::asio::detached);\n",
    "unseen_macro_hides_token": "EXT_SPAWN_DETACHED(ex, serve(socket));\n",
    "unseen_macro_member_coroutine": "EXT_SPAWN_DETACHED(strand_, self->accept_loop());\n",
    "unseen_macro_held_coroutine": "asio::awaitable<void> job = serve(socket);\nEXT_FIRE(ex, std::move(job));\n",
    "unseen_macro_lambda_coroutine": "EXT_FIRE(ex, [s]() -> task_type { co_await s->run(); });\n",
    "unseen_macro_named_awaitable": "EXT_FIRE(ex, boost::asio::awaitable<void>(make()));\n",
    "unseen_macro_empty_handler": "EXT_SPAWN(ex, serve(socket), [](std::exception_ptr) {});\n",
    "unseen_macro_reading_handler": "EXT_SPAWN(ex, serve(socket), [](std::exception_ptr e) { note(e); });\n",
    "unseen_macro_in_tree_macro": "TV_FORWARD(ex, serve(socket));\n",
    "unseen_macro_as_token": "asio::co_spawn(ex, serve(socket), EXT_DETACHED);\n",
    "unseen_macro_as_token_call": "boost::asio::co_spawn(ex, serve(socket), EXT_TOKEN(ex));\n",
    "unseen_macro_spread_lines": "EXT_SPAWN(\n    ex,\n    serve(socket),\n    asio::detached);\n",
    "unseen_macro_after_statement": "if (open_) EXT_SPAWN_DETACHED(ex, serve(socket));\n",
    "command_line_macro": "CMAKE_SPAWN(ex, serve(socket));\n",
}
for _form, _text in PLANTED_FORMS_UNSEEN.items():
    PLANTED["src/forms_unseen/" + _form + ".cpp"] = ("void f() {\n" + _text + "}\n", 1)
PLANTED["src/forms_unseen/coroutines.hpp"] = (
    "asio::awaitable<void> serve(Socket socket);\n"
    "struct Server {\n  boost::asio::awaitable<std::expected<void, Error>> accept_loop();\n};\n"
    "#define TV_FORWARD(ex, task) EXT_SPAWN_DETACHED(ex, task)\n", 0)
# The build defines a macro on the command line: read as what it stands for.
PLANTED["CMakeLists.txt"] = (
    'add_compile_definitions("CMAKE_SPAWN(e,t)=boost::asio::co_spawn(e,t,boost::asio::detached)")\n', 0)
# None reported: macros the tree does not define that start no coroutine, or whose coroutine the
# caller awaits or returns.
PLANTED["src/a/allowed_unseen.cpp"] = (
    "asio::awaitable<int> answer();\n"
    "asio::awaitable<void> g() {\n"
    "  if (U_FAILURE(status)) return;\n"
    "  if (WIFEXITED(code)) note(WEXITSTATUS(code));\n"
    "  g_signal_connect(w, \"x\", G_CALLBACK(on_x), this);\n"
    "  co_await EXT_WITH_TIMEOUT(answer(), 5);\n"
    "  note(EXT_COUNT(answers));\n"
    "  asio::co_spawn(ex, answer(), asio::use_future).get();\n"
    "}\n"
    "asio::awaitable<int> h() {\n"
    "  co_return EXT_RETRY(answer());\n"
    "}\n"
    "auto later() -> asio::awaitable<int> { return EXT_RETRY(answer()); }\n", 0)

# The coroutine known by other declarations (a trailing return type, an alias of an awaitable, a
# variable made from one's call, a pointer to one), a macro named by one letter, and a macro's
# value returned from a function that returns nothing: what is returned there is no coroutine, so
# the one handed in was spawned or dropped.
PLANTED["src/forms_unseen/more_coroutines.hpp"] = (
    "auto serve_late(Socket socket) -> boost::asio::awaitable<void>;\n"
    "using task = asio::awaitable<void>;\n"
    "task serve_task(Socket socket);\n", 0)
PLANTED_FORMS_RETURNED = {
    "returned_from_void": "void f() { return EXT_SPAWN_DETACHED(ex, serve(socket)); }\n",
    "co_returned_from_void_coroutine":
        "asio::awaitable<void> f() {\n  if (open_) {\n    co_return EXT_SPAWN_DETACHED(ex, serve(socket));\n  }\n}\n",
    "trailing_return_coroutine": "void f() { EXT_SPAWN_DETACHED(ex, serve_late(socket)); }\n",
    "aliased_coroutine": "void f() { EXT_SPAWN_DETACHED(ex, serve_task(socket)); }\n",
    "auto_held_coroutine": "void f() {\n  auto pending = serve(socket);\n  EXT_FIRE(ex, std::move(pending));\n}\n",
    "bound_coroutine": "void f() { EXT_SPAWN(ex, std::bind(&serve, socket)); }\n",
    "one_letter_macro": "void f() { S(ex, serve(socket)); }\n",
}
for _form, _text in PLANTED_FORMS_RETURNED.items():
    PLANTED["src/forms_unseen/" + _form + ".cpp"] = (_text, 1)
