// SPDX-License-Identifier: LGPL-2.1-or-later
#include "com.tevo.AddonDevMode1-generated.h"
#include "ctl-activation.h"
#include "ctl-escape.h"
#include "ctl-output.h"
#include "ctl-status.h"
#include "ctl-timeout.h"
#include "glib-ptr.h"
#include "unique-fd.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>

namespace
{

constexpr const char PROGRAM_NAME[] = "korvaneconfctl";
constexpr const char SERVICE_NAME[] = "com.tevo.AddonDevMode1";
constexpr const char SERVICE_PATH[] = "/com/tevo/AddonDevMode1";
constexpr const char SERVICE_UNIT[] = "korvaneconf.service";
// GDBus's, for a call made without --timeout.
constexpr gint DEFAULT_TIMEOUT_MSEC = 25000;

constexpr const char SUMMARY[] =
    "Reads or changes the developer-mode list of korvaneconf: the APIs that\n"
    "add-ons may use while developer mode is on. \"*\" stands for every API.\n"
    "\n"
    "Commands:\n"
    "  status            Say that the service answers, how many entries the list\n"
    "                    has and whether it allows every API (the default command)\n"
    "  get               Print the allowed APIs, one per line\n"
    "  set [--] [API…]   Replace the list with the APIs given; with none, clear it\n"
    "  allow-all on|off  Allow every API (the list becomes \"*\") or none\n"
    "  help              Print this help\n"
    "  version           Print the version";

constexpr const char DESCRIPTION[] =
    "status prints, for example:\n"
    "  Service:      reachable\n"
    "  Allowed APIs: 2\n"
    "  All APIs:     no\n"
    "where \"All APIs\" is \"yes (the list holds \"*\")\" when one entry is \"*\"; with\n"
    "--json it prints one line instead:\n"
    "  {\"reachable\":true,\"allowed_apis\":2,\"all_apis\":false}\n"
    "A service that cannot be reached, or that refuses the caller, is reported as\n"
    "for every command: one line on standard error and the exit status below.\n"
    "\n"
    "get prints one API a line; with --null (-0) each API ends with a NUL\n"
    "instead, so that names holding a newline survive (xargs -0 reads it), and\n"
    "with --json one JSON array of strings. Put \"--\" before API names that start\n"
    "with \"-\".\n"
    "\n"
    "The system bus is the one DBUS_SYSTEM_BUS_ADDRESS names, when it is set.\n"
    "--timeout takes seconds such as 5 or 0.5; without it a call waits 25 seconds.\n"
    "A call refused for a full queue (LimitsExceeded) is made again within it.\n"
    "Every call is checked by polkit (actions com.tevo.addondevmode1.getallowed,\n"
    ".setallowed and .setallowall).\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  usage error\n"
    "  2  refused: polkit did not authorize the caller, or the bus policy denied\n"
    "     the call\n"
    "  3  the authorization check itself failed (polkitd unreachable, for example)\n"
    "  4  the service failed to carry out the request\n"
    "  5  the service is not running, and could not be started; or the bus cannot\n"
    "     be reached or its address is not valid\n"
    "  6  any other failure: another D-Bus error, no reply within the time-out,\n"
    "     output not written (standard output closed, for example)\n"
    "When the reader of standard output goes away (get | head -1), korvaneconfctl\n"
    "ends quietly, killed by SIGPIPE as other programs in a pipeline are: the\n"
    "shell reports status 141.\n"
    "\n"
    "On failure exactly one line goes to standard error and nothing to standard\n"
    "output. In that line a backslash is written \\\\, a newline, tab and carriage\n"
    "return \\n, \\t and \\r, and any other control character or byte that is not\n"
    "UTF-8 \\xHH. See korvaneconfctl(1).";

enum class Command { Status, Get, Set, AllowAll, Help, Version };

const struct {
    const char *name;
    Command command;
} commands[] = {
    {"status", Command::Status},      {"get", Command::Get},   {"set", Command::Set},
    {"allow-all", Command::AllowAll}, {"help", Command::Help}, {"version", Command::Version},
};

// What the command line asks for.
struct Request {
    Command command = Command::Status;
    kvconf::GUniquePtr<char *> apis; // set
    gboolean state = FALSE;          // allow-all
    gboolean json = FALSE;
    gboolean null = FALSE;
    kvconf::GUniqueOutPtr<char> address;
    int timeout_msec = -1; // GDBus's default
    kvconf::GUniquePtr<char> help;
};

// Usage errors and failures alike are reported as one line, whatever the
// arguments or the service's message hold.
CtlExit fail(CtlExit status, const char *format, ...) G_GNUC_PRINTF(2, 3);

CtlExit fail(CtlExit status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    kvconf::GUniquePtr<char> text(g_strdup_vprintf(format, args));
    va_end(args);
    kvconf::GUniquePtr<char> line(ctl_escape_line(text.get()));
    fprintf(stderr, "%s: %s\n", PROGRAM_NAME, line.get());
    return status;
}

CtlExit fail_usage(const char *what)
{
    return fail(CTL_EXIT_USAGE, "%s (see %s --help)", what, PROGRAM_NAME);
}

CtlExit fail_call(const GError *error)
{
    kvconf::GUniqueOutPtr<char> line;
    const CtlExit status = ctl_describe_call_failure(error, line.outPtr());
    return fail(status, "%s", line.get());
}

// A reader that stopped reading wants no more output, and no message either:
// the client ends as the other programs of a pipeline do.
[[noreturn]] void end_by_sigpipe()
{
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // GIO ignores SIGPIPE for its sockets' sake; the bus connection is done with.
    signal(SIGPIPE, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

// The whole output is written at once, so a failure leaves nothing half
// printed on standard output.
CtlExit write_output(const char *text, size_t length)
{
    if (fwrite(text, 1, length, stdout) == length && fflush(stdout) == 0)
        return CTL_EXIT_OK;
    if (errno == EPIPE)
        end_by_sigpipe();
    return fail(CTL_EXIT_OTHER, "cannot write the output: %s", g_strerror(errno));
}

CtlExit write_output(const GString *text)
{
    return write_output(text->str, text->len);
}

// GLib opens the bus socket and its own descriptors at the lowest free
// numbers. Were 0, 1 or 2 closed, one of them would stand in for a standard
// stream and get what is written there: the list would go into the bus
// connection. Each closed one is held on /dev/null instead.
gboolean hold_standard_streams(gboolean *stdout_closed)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            *stdout_closed = TRUE;
        // The lower ones are open by now, so this takes fd itself.
        kvconf::UniqueFd null_fd(open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
        if (null_fd.get() != fd)
            return FALSE;
        // Held open for the rest of the run, as the stream itself.
        null_fd.release();
    }
    return TRUE;
}

// Waits delay_msec, or less when call is cancelled meanwhile.
void wait_unless_cancelled(GCancellable *call, guint delay_msec)
{
    GPollFD pollfd;
    if (!g_cancellable_make_pollfd(call, &pollfd)) {
        g_usleep(gulong(delay_msec) * 1000);
        return;
    }
    g_poll(&pollfd, 1, gint(delay_msec));
    g_cancellable_release_fd(call);
}

// Makes the call, which may have the bus start the service; a start of its
// unit that fails while the call waits ends the call at once, as a service
// that could not be started. A call refused with LimitsExceeded, which
// neither the bus nor the service carried out, is made again at growing
// intervals while the time-out leaves more than the next one: the bus
// refuses calls to the service while a burst of other callers' fills its
// queue for it.
CtlExit call_service(AddonDevMode1 *proxy,
                     const std::function<gboolean(GCancellable *, GError **)> &call)
{
    constexpr guint FIRST_DELAY_MSEC = 20, LONGEST_DELAY_MSEC = 500;
    const gint timeout_msec = g_dbus_proxy_get_default_timeout(G_DBUS_PROXY(proxy));
    const gint64 deadline = g_get_monotonic_time() +
                            gint64(timeout_msec < 0 ? DEFAULT_TIMEOUT_MSEC : timeout_msec) * 1000;

    auto cancellable = kvconf::GRefPtr<GCancellable>::adopt(g_cancellable_new());
    CtlActivationWatch *watch =
        ctl_activation_watch_start(g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy)), SERVICE_NAME,
                                   SERVICE_UNIT, cancellable.get());
    kvconf::GUniqueOutPtr<GError> error;
    gboolean answered = call(cancellable.get(), error.outPtr());
    for (guint delay_msec = FIRST_DELAY_MSEC; !answered && ctl_call_refused_for_load(error.get());
         delay_msec = std::min(2 * delay_msec, LONGEST_DELAY_MSEC)) {
        const gint64 left_msec = (deadline - g_get_monotonic_time()) / 1000;
        if (left_msec <= delay_msec || g_cancellable_is_cancelled(cancellable.get()))
            break;
        wait_unless_cancelled(cancellable.get(), delay_msec);
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), gint(left_msec - delay_msec));
        answered = call(cancellable.get(), error.outPtr());
    }
    kvconf::GUniqueOutPtr<char> start_failure;
    const gboolean start_failed =
        watch && ctl_activation_watch_finish(watch, start_failure.outPtr());
    if (answered)
        return CTL_EXIT_OK;
    if (start_failed)
        return fail(CTL_EXIT_NOT_RUNNING, "%s", start_failure.get());
    return fail_call(error.get());
}

// status and get print the same answer, each in its own form.
CtlExit run_show(AddonDevMode1 *proxy,
                 const std::function<void(GString *, const char *const *)> &format)
{
    kvconf::GUniqueOutPtr<char *> apis;
    const CtlExit status = call_service(proxy, [&](GCancellable *cancellable, GError **error) {
        return addon_dev_mode1_call_allow_get_sync(proxy, apis.outPtr(), cancellable, error);
    });
    if (status != CTL_EXIT_OK)
        return status;

    kvconf::GUniquePtr<GString> text(g_string_new(nullptr));
    format(text.get(), apis.get());
    return write_output(text.get());
}

CtlExit run_set(AddonDevMode1 *proxy, const char *const *apis)
{
    return call_service(proxy, [&](GCancellable *cancellable, GError **error) {
        return addon_dev_mode1_call_allow_set_sync(proxy, apis, cancellable, error);
    });
}

CtlExit run_allow_all(AddonDevMode1 *proxy, gboolean state)
{
    return call_service(proxy, [&](GCancellable *cancellable, GError **error) {
        return addon_dev_mode1_call_allow_all_set_sync(proxy, state, cancellable, error);
    });
}

// D-Bus carries UTF-8 only. Arguments already in UTF-8 are taken as they
// are, whatever the locale; others are converted from the locale's encoding.
char **arguments_to_utf8(const char *const *arguments, GError **error)
{
    kvconf::GUniquePtr<GStrvBuilder> converted(g_strv_builder_new());
    for (const char *const *arg = arguments; *arg; ++arg) {
        if (g_utf8_validate(*arg, -1, nullptr)) {
            g_strv_builder_add(converted.get(), *arg);
            continue;
        }
        kvconf::GUniquePtr<char> utf8(g_locale_to_utf8(*arg, -1, nullptr, nullptr, error));
        if (!utf8)
            return nullptr;
        g_strv_builder_add(converted.get(), utf8.get());
    }
    return g_strv_builder_end(converted.get());
}

// Reads the options and the command into *request; reports a usage error.
CtlExit parse_request(int argc, char **argv, Request *request)
{
    gboolean help = FALSE;
    gboolean version = FALSE;
    gboolean use_system = FALSE;
    kvconf::GUniqueOutPtr<char> timeout;
    // Raw bytes: API names are converted to UTF-8 only where needed, below.
    kvconf::GUniqueOutPtr<char *> words;
    const GOptionEntry entries[] = {
        {"system", 0, 0, G_OPTION_ARG_NONE, &use_system, "Use the system bus (the default)",
         nullptr},
        {"address", 0, 0, G_OPTION_ARG_STRING, request->address.outPtr(),
         "Use the message bus at this D-Bus address", "ADDRESS"},
        {"timeout", 0, 0, G_OPTION_ARG_STRING, timeout.outPtr(),
         "Wait at most SECONDS for an answer (default 25)", "SECONDS"},
        {"json", 0, 0, G_OPTION_ARG_NONE, &request->json, "status, get: print one line of JSON",
         nullptr},
        {"null", '0', 0, G_OPTION_ARG_NONE, &request->null,
         "get: end each API with a NUL, not a newline", nullptr},
        {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Print this help", nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version", nullptr},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, words.outPtr(), nullptr,
         "[COMMAND [ARGUMENT…]]"},
        {},
    };

    kvconf::GUniquePtr<GOptionContext> context(g_option_context_new(nullptr));
    g_option_context_set_summary(context.get(), SUMMARY);
    g_option_context_set_description(context.get(), DESCRIPTION);
    // --help is one of the entries, so that it is written as all output is.
    g_option_context_set_help_enabled(context.get(), FALSE);
    g_option_context_add_main_entries(context.get(), entries, nullptr);

    kvconf::GUniqueOutPtr<GError> error;
    if (!g_option_context_parse(context.get(), &argc, &argv, error.outPtr()))
        return fail_usage(error->message);
    request->help.reset(g_option_context_get_help(context.get(), TRUE, nullptr));

    const char *const *command = words.get();
    const char *name = command && command[0] ? command[0] : "status";
    const char *const *arguments = command && command[0] ? command + 1 : nullptr;
    const guint n_arguments = arguments ? g_strv_length(const_cast<char **>(arguments)) : 0;

    // As elsewhere, asking for help or the version overrides the rest.
    if (help || version) {
        request->command = help ? Command::Help : Command::Version;
        return CTL_EXIT_OK;
    }

    const auto *known = std::find_if(std::begin(commands), std::end(commands),
                                     [name](const auto &c) { return strcmp(c.name, name) == 0; });
    if (known == std::end(commands)) {
        kvconf::GUniquePtr<char> what(g_strdup_printf("unknown command \"%s\"", name));
        return fail_usage(what.get());
    }
    request->command = known->command;

    if (request->command == Command::Set) {
        request->apis.reset(arguments_to_utf8(arguments, error.outPtr()));
        if (!request->apis)
            return fail(CTL_EXIT_USAGE, "API name is not valid text: %s", error->message);
    } else if (request->command == Command::AllowAll) {
        if (n_arguments != 1 ||
            (strcmp(arguments[0], "on") != 0 && strcmp(arguments[0], "off") != 0))
            return fail_usage("allow-all takes one argument, on or off");
        request->state = strcmp(arguments[0], "on") == 0;
    } else if (n_arguments > 0) {
        kvconf::GUniquePtr<char> what(g_strdup_printf("%s takes no argument", name));
        return fail_usage(what.get());
    }

    if (request->json && request->null)
        return fail_usage("--json and --null exclude each other");
    if (request->json && request->command != Command::Get && request->command != Command::Status)
        return fail_usage("--json applies to status and get only");
    if (request->null && request->command != Command::Get)
        return fail_usage("--null applies to get only");
    if (use_system && request->address)
        return fail_usage("--system and --address exclude each other");
    if (timeout && !ctl_parse_timeout(timeout.get(), &request->timeout_msec))
        return fail_usage("--timeout takes seconds from 0.001 to 2147483, such as 5 or 0.5");
    return CTL_EXIT_OK;
}

// Connects to the bus the options name and sets up the proxy; on failure
// reports it and returns nullptr with *status set.
kvconf::GRefPtr<AddonDevMode1> connect_service(const char *address, int timeout_msec,
                                               CtlExit *status)
{
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GRefPtr<GDBusConnection> connection;
    kvconf::GUniquePtr<char> bus_label;

    // An address that does not parse is one more bus that cannot be reached.
    if (address) {
        bus_label.reset(g_strdup_printf("the bus at %s", address));
        connection = kvconf::GRefPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.outPtr()));
    } else {
        bus_label.reset(g_strdup("the system bus"));
        connection = kvconf::GRefPtr<GDBusConnection>::adopt(
            g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.outPtr()));
    }
    if (!connection) {
        kvconf::GUniqueOutPtr<char> line;
        *status = ctl_describe_connect_failure(error.get(), bus_label.get(), line.outPtr());
        fail(*status, "%s", line.get());
        return nullptr;
    }
    // GDBus would otherwise raise SIGTERM when the bus goes away mid-call,
    // and the failure would go unreported.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);

    // The call itself may still start the service through bus activation.
    const auto flags = static_cast<GDBusProxyFlags>(
        G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
        G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION);
    auto proxy = kvconf::GRefPtr<AddonDevMode1>::adopt(addon_dev_mode1_proxy_new_sync(
        connection.get(), flags, SERVICE_NAME, SERVICE_PATH, nullptr, error.outPtr()));
    if (!proxy) {
        *status = fail_call(error.get());
        return nullptr;
    }
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy.get()), timeout_msec);
    return proxy;
}

// GDBus warns of a message it cannot decode (a hexdump of many lines) before
// it closes the connection that brought it; the call waiting for that reply
// then fails, and says so in the client's one line.
void drop_decoding_warning(const char *domain, GLogLevelFlags level, const char *message, gpointer)
{
    if (g_str_has_prefix(message, "Error decoding D-Bus message"))
        return;
    g_log_default_handler(domain, level, message, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    gboolean stdout_closed = FALSE;
    if (!hold_standard_streams(&stdout_closed))
        return fail(CTL_EXIT_OTHER, "cannot open /dev/null: %s", g_strerror(errno));
    setlocale(LC_ALL, "");
    g_set_prgname(PROGRAM_NAME);
    g_log_set_handler("GLib-GIO", G_LOG_LEVEL_WARNING, drop_decoding_warning, nullptr);

    Request request;
    const CtlExit parsed = parse_request(argc, argv, &request);
    if (parsed != CTL_EXIT_OK)
        return parsed;

    // Refused before any call: the output would be lost.
    const gboolean prints = request.command != Command::Set && request.command != Command::AllowAll;
    if (prints && stdout_closed)
        return fail(CTL_EXIT_OTHER, "cannot write the output: standard output is closed");

    if (request.command == Command::Help)
        return write_output(request.help.get(), strlen(request.help.get()));
    if (request.command == Command::Version) {
        kvconf::GUniquePtr<char> text(g_strdup_printf("%s %s\n", PROGRAM_NAME, KVCONF_VERSION));
        return write_output(text.get(), strlen(text.get()));
    }

    CtlExit status = CTL_EXIT_OK;
    auto proxy = connect_service(request.address.get(), request.timeout_msec, &status);
    if (!proxy)
        return status;

    switch (request.command) {
    case Command::Status:
        return run_show(proxy.get(), [&](GString *out, const char *const *apis) {
            ctl_format_status(out, apis, request.json);
        });
    case Command::Get: {
        const CtlListFormat format = request.json   ? CTL_LIST_JSON
                                     : request.null ? CTL_LIST_NUL
                                                    : CTL_LIST_LINES;
        return run_show(proxy.get(), [format](GString *out, const char *const *apis) {
            ctl_format_list(out, apis, format);
        });
    }
    case Command::Set:
        return run_set(proxy.get(), request.apis.get());
    case Command::AllowAll:
        return run_allow_all(proxy.get(), request.state);
    case Command::Help:
    case Command::Version:
        break;
    }
    return CTL_EXIT_OK;
}
