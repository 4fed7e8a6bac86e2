// SPDX-License-Identifier: LGPL-2.1-or-later
#include "com.tevo.AddonDevMode1-generated.h"
#include "ctl-json.h"
#include "ctl-status.h"
#include "glib-ptr.h"

#include <gio/gio.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

namespace
{

constexpr const char PROGRAM_NAME[] = "korvaneconfctl";
constexpr const char SERVICE_NAME[] = "com.tevo.AddonDevMode1";
constexpr const char SERVICE_PATH[] = "/com/tevo/AddonDevMode1";

constexpr const char SUMMARY[] =
    "Reads or changes the developer-mode list of korvaneconf: the APIs that\n"
    "add-ons may use while developer mode is on. \"*\" stands for every API.\n"
    "\n"
    "Commands:\n"
    "  get               Print the allowed APIs, one per line (--json: a JSON array)\n"
    "  set [--] [API…]   Replace the list with the APIs given; with none, clear it\n"
    "  allow-all on|off  Allow every API (the list becomes \"*\") or none";

constexpr const char DESCRIPTION[] =
    "Put \"--\" before API names that start with \"-\". Every call is checked by\n"
    "polkit (actions com.tevo.addondevmode1.getallowed, .setallowed, .setallowall).\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  usage error\n"
    "  2  refused: polkit did not authorize the caller, or the bus policy denied\n"
    "     the call\n"
    "  3  the authorization check itself failed (polkitd unreachable, for example)\n"
    "  4  the service failed to carry out the request\n"
    "  5  the service is not running, or the bus cannot be reached\n"
    "  6  any other failure: another D-Bus error, no reply, output not written\n"
    "\n"
    "On failure exactly one line goes to standard error and nothing to standard\n"
    "output. See korvaneconfctl(1).";

// Usage errors and failures alike are reported as one line.
CtlExit fail(CtlExit status, const char *format, ...) G_GNUC_PRINTF(2, 3);

CtlExit fail(CtlExit status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    kvconf::GUniquePtr<char> text(g_strdup_vprintf(format, args));
    va_end(args);
    fprintf(stderr, "%s: %s\n", PROGRAM_NAME, text.get());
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

// The whole output is written at once, so a failure leaves nothing half
// printed on standard output.
CtlExit write_output(const GString *text)
{
    if (fwrite(text->str, 1, text->len, stdout) != text->len || fflush(stdout) != 0)
        return fail(CTL_EXIT_OTHER, "cannot write the output: %s", g_strerror(errno));
    return CTL_EXIT_OK;
}

CtlExit run_get(AddonDevMode1 *proxy, gboolean json)
{
    kvconf::GUniqueOutPtr<char *> apis;
    kvconf::GUniqueOutPtr<GError> error;
    if (!addon_dev_mode1_call_allow_get_sync(proxy, apis.outPtr(), nullptr, error.outPtr()))
        return fail_call(error.get());

    kvconf::GUniquePtr<GString> text(g_string_new(nullptr));
    if (json) {
        ctl_json_append_string_array(text.get(), apis.get());
        g_string_append_c(text.get(), '\n');
    } else {
        for (char **api = apis.get(); api && *api; ++api) {
            g_string_append(text.get(), *api);
            g_string_append_c(text.get(), '\n');
        }
    }
    return write_output(text.get());
}

CtlExit run_set(AddonDevMode1 *proxy, const char *const *apis)
{
    kvconf::GUniqueOutPtr<GError> error;
    if (!addon_dev_mode1_call_allow_set_sync(proxy, apis, nullptr, error.outPtr()))
        return fail_call(error.get());
    return CTL_EXIT_OK;
}

CtlExit run_allow_all(AddonDevMode1 *proxy, gboolean state)
{
    kvconf::GUniqueOutPtr<GError> error;
    if (!addon_dev_mode1_call_allow_all_set_sync(proxy, state, nullptr, error.outPtr()))
        return fail_call(error.get());
    return CTL_EXIT_OK;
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

// Connects to the bus the options name and sets up the proxy; on failure
// reports it and returns nullptr with *status set.
kvconf::GRefPtr<AddonDevMode1> connect_service(const char *address, CtlExit *status)
{
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GRefPtr<GDBusConnection> connection;
    kvconf::GUniquePtr<char> bus_label;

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
    if (!proxy)
        *status = fail_call(error.get());
    return proxy;
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    g_set_prgname(PROGRAM_NAME);

    gboolean use_system = FALSE;
    gboolean json = FALSE;
    kvconf::GUniqueOutPtr<char> address;
    // Raw bytes: API names are converted to UTF-8 only where needed, below.
    kvconf::GUniqueOutPtr<char *> words;
    const GOptionEntry entries[] = {
        {"system", 0, 0, G_OPTION_ARG_NONE, &use_system,
         "Use the system bus (the default; DBUS_SYSTEM_BUS_ADDRESS applies)", nullptr},
        {"address", 0, 0, G_OPTION_ARG_STRING, address.outPtr(),
         "Use the message bus at this D-Bus address instead", "ADDRESS"},
        {"json", 0, 0, G_OPTION_ARG_NONE, &json, "get: print the list as one JSON array", nullptr},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, words.outPtr(), nullptr,
         "COMMAND [ARGUMENT…]"},
        {},
    };

    kvconf::GUniquePtr<GOptionContext> context(g_option_context_new(nullptr));
    g_option_context_set_summary(context.get(), SUMMARY);
    g_option_context_set_description(context.get(), DESCRIPTION);
    g_option_context_add_main_entries(context.get(), entries, nullptr);

    kvconf::GUniqueOutPtr<GError> error;
    if (!g_option_context_parse(context.get(), &argc, &argv, error.outPtr()))
        return fail_usage(error->message);

    if (use_system && address)
        return fail_usage("--system and --address exclude each other");
    if (address && !*address.get())
        return fail_usage("--address needs an address");
    if (address && !g_dbus_is_supported_address(address.get(), error.outPtr()))
        return fail(CTL_EXIT_USAGE, "invalid --address: %s", error->message);

    const char *const *command = words.get();
    if (!command || !command[0])
        return fail_usage("no command given");
    const char *name = command[0];
    const char *const *arguments = command + 1;
    const guint n_arguments = g_strv_length(const_cast<char **>(arguments));

    kvconf::GUniquePtr<char *> apis;
    gboolean state = FALSE;
    if (strcmp(name, "get") == 0) {
        if (n_arguments > 0)
            return fail_usage("get takes no argument");
    } else if (strcmp(name, "set") == 0) {
        apis.reset(arguments_to_utf8(arguments, error.outPtr()));
        if (!apis)
            return fail(CTL_EXIT_USAGE, "API name is not valid text: %s", error->message);
    } else if (strcmp(name, "allow-all") == 0) {
        if (n_arguments != 1 ||
            (strcmp(arguments[0], "on") != 0 && strcmp(arguments[0], "off") != 0))
            return fail_usage("allow-all takes one argument, on or off");
        state = strcmp(arguments[0], "on") == 0;
    } else {
        kvconf::GUniquePtr<char> what(g_strdup_printf("unknown command \"%s\"", name));
        return fail_usage(what.get());
    }
    if (json && strcmp(name, "get") != 0)
        return fail_usage("--json applies to get only");

    CtlExit status = CTL_EXIT_OK;
    auto proxy = connect_service(address.get(), &status);
    if (!proxy)
        return status;

    if (strcmp(name, "get") == 0)
        return run_get(proxy.get(), json);
    if (strcmp(name, "set") == 0)
        return run_set(proxy.get(), apis.get());
    return run_allow_all(proxy.get(), state);
}
