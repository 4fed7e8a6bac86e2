// SPDX-License-Identifier: LGPL-2.1-or-later
#include "devmode-dbus.h"

#include "dbus-auth.h"
#include "dbus-trim.h"
#include "devmode-config.h"
#include "glib-ptr.h"
#include "kvconf-error.h"
#include "kvconf-log.h"

// Serves the developer-mode D-Bus methods that read and replace the list of allowed APIs kept by
// the configuration code. A call arrives as a skeleton signal, passes authorization under its own
// action name, then reads or updates the in-memory key file, and is answered with a result or an
// error. Init loads the key file if needed, builds the context, connects the handlers and then
// asks for the bus name; release undoes this and also drops the key file. The context pointer and
// the key file are process-wide state, so one service instance exists at a time.
KvconfDbusContext *devmode_context;

namespace
{

constexpr guint DEVMODE_N_SIGNALS = 3;
// Parallel to the callback array below: entry i here is connected to entry i there, so both must
// keep the same order and length.
const char *const devmode_signal_names[DEVMODE_N_SIGNALS] = {
    "handle-allow-all-set",
    "handle-allow-get",
    "handle-allow-set",
};
const GCallback devmode_signal_callbacks[DEVMODE_N_SIGNALS] = {
    G_CALLBACK(on_handle_allow_all_set),
    G_CALLBACK(on_handle_allow_get),
    G_CALLBACK(on_handle_allow_set),
};

// The methods, in the order of the interface, with the polkit action each
// handler asks for; their calls are authorized before GDBus decodes them.
constexpr char ACTION_SET_ALLOW_ALL[] = "setallowall";
constexpr char ACTION_GET_ALLOWED[] = "getallowed";
constexpr char ACTION_SET_ALLOWED[] = "setallowed";
const char *const devmode_methods[DEVMODE_N_SIGNALS] = {"SetAllowAll", "GetAllowed", "SetAllowed"};
const char *const devmode_actions[DEVMODE_N_SIGNALS] = {ACTION_SET_ALLOW_ALL, ACTION_GET_ALLOWED,
                                                        ACTION_SET_ALLOWED};

// Granting access to the service's own interface would let add-ons change
// their own permissions.
const char *const PROHIBITED_APIS[] = {KVCONF_DEVMODE_BUS_NAME, nullptr};

// Whether replacing list frees as much as a large message does: then the
// memory is given back after the call, whose own messages may be small.
gboolean is_large_list(GVariant *list)
{
    return list && g_variant_get_size(list) >= KVCONF_DBUS_LARGE_MESSAGE_BYTES;
}

// Answers the call with the refusal when the caller may not proceed.
gboolean authorize_call(GDBusMethodInvocation *invocation, const char *action)
{
    kvconf::GUniqueOutPtr<GError> error;
    if (kvconf_dbus_is_action_allowed(invocation, KVCONF_DEVMODE_ACTION_NAMESPACE, action,
                                      error.outPtr()))
        return TRUE;

    // The argument checks of the authorization set no error; the call must
    // still be denied and answered.
    if (!error)
        kvconf_error_set_logged(error.outPtr(), KVCONF_ERROR_AUTH_FAILED,
                                "Failed to authorize caller");
    // This consumes the invocation, so a handler that gets FALSE must return without answering
    // again.
    g_dbus_method_invocation_return_gerror(invocation, error.get());
    return FALSE;
}

// Logs the cause and answers with the published code-7 error; the cause
// itself never reaches the client.
void reply_failure(GDBusMethodInvocation *invocation, const char *function, const GError *cause,
                   const char *message)
{
    // cause is dereferenced unchecked: callers come here only with an error set.
    kvconf_detail("%s%s: %s(%d)", KVCONF_LOG_PREFIX, function, cause->message, cause->code);

    kvconf::GUniqueOutPtr<GError> error;
    kvconf_error_set_logged(error.outPtr(), KVCONF_ERROR_DBUS_FAILED, "%s", message);
    g_dbus_method_invocation_return_gerror(invocation, error.get());
}

gboolean set_devmode_allow_all(gboolean state, GError **error)
{
    if (!devmode_keyfile) {
        kvconf_error_set_logged(error, KVCONF_ERROR_NO_CONFIG, "No developer mode config loaded");
        return FALSE;
    }

    kvconf::GUniqueOutPtr<GError> local_error;
    kvconf::GUniquePtr<GVariant> current(get_devmode_allow(local_error.outPtr()));
    if (local_error) {
        g_propagate_error(error, local_error.release());
        return FALSE;
    }
    // The strings stay in current; only the array of pointers is new.
    kvconf::GUniquePtr<const char *> current_apis(
        current ? g_variant_get_strv(current.get(), nullptr) : nullptr);

    const char *const *target = state ? ALLOW_ALL_APIS : NO_APIS;
    // No rewrite, and no file created on a fresh system, when nothing changes
    // and what is stored is known to be on the disk.
    if (allowed_apis_equal(current_apis.get(), target) && !devmode_config_unsynced)
        return TRUE;
    if (is_large_list(current.get()))
        kvconf_dbus_trim_after_call();
    return update_devmode_config(target, error);
}

} // namespace

gboolean kvconf_devmode_dbus_init(GDBusConnection *connection, GError **error)
{
    if (devmode_context)
        return TRUE;

    if (!devmode_keyfile && !load_devmode_config(error)) {
        kvconf_devmode_dbus_release();
        return FALSE;
    }

    auto skeleton = kvconf::GRefPtr<AddonDevMode1>::adopt(addon_dev_mode1_skeleton_new());
    devmode_context =
        kvconf_dbus_context_create(G_DBUS_INTERFACE_SKELETON(skeleton.get()), DEVMODE_N_SIGNALS,
                                   devmode_signal_names, devmode_signal_callbacks, error);
    if (!devmode_context) {
        kvconf_devmode_dbus_release();
        return FALSE;
    }
    // The context owns the skeleton now.
    skeleton.release();

    kvconf_dbus_set_connection(devmode_context, connection);
    kvconf_dbus_set_method_actions(devmode_context, KVCONF_DEVMODE_ACTION_NAMESPACE,
                                   DEVMODE_N_SIGNALS, devmode_methods, devmode_actions);
    if (!kvconf_dbus_signals_connect(devmode_context, error) ||
        !kvconf_dbus_own(devmode_context, KVCONF_DEVMODE_BUS_NAME, KVCONF_DEVMODE_OBJECT_PATH,
                         error)) {
        kvconf_devmode_dbus_release();
        return FALSE;
    }
    return TRUE;
}

void kvconf_devmode_dbus_release(void)
{
    // Also reached from a half-finished init, so either the key file or the context may be absent.
    devmode_keyfile.reset();

    if (devmode_context) {
        kvconf_dbus_unown(devmode_context);
        kvconf_dbus_signals_disconnect(devmode_context);
        kvconf_dbus_context_free(&devmode_context);
    }
}

gboolean set_devmode_allow(const char *const *apis, GError **error)
{
    if (!devmode_keyfile) {
        kvconf_error_set_logged(error, KVCONF_ERROR_NO_CONFIG, "No developer mode config loaded");
        return FALSE;
    }
    if (!apis) {
        kvconf_error_set_logged(error, KVCONF_ERROR_INVALID_ARGUMENT, "No APIs provided");
        return FALSE;
    }

    for (const char *const *api = apis; *api; api++) {
        if (g_strv_contains(PROHIBITED_APIS, *api)) {
            kvconf_error_set_logged(error, KVCONF_ERROR_PROHIBITED_API,
                                    "Attempt to set an prohibited API as allowed.");
            return FALSE;
        }
    }

    // The list replaced is freed, as the key file's value and as kept for
    // the reads.
    kvconf::GUniquePtr<GVariant> replaced(get_devmode_allow(nullptr));
    if (is_large_list(replaced.get()))
        kvconf_dbus_trim_after_call();
    replaced.reset();

    kvconf::GUniqueOutPtr<GError> local_error;
    if (!update_devmode_config(apis, local_error.outPtr())) {
        kvconf_detail("%s%s: %s(%d)", KVCONF_LOG_PREFIX, __func__, local_error->message,
                      local_error->code);
        g_propagate_error(error, local_error.release());
        return FALSE;
    }
    return TRUE;
}

gboolean on_handle_allow_set(AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                             const char *const *apis, gpointer)
{
    if (!authorize_call(invocation, ACTION_SET_ALLOWED))
        return TRUE;

    kvconf::GUniqueOutPtr<GError> error;
    if (!set_devmode_allow(apis, error.outPtr())) {
        reply_failure(invocation, __func__, error.get(), "Failed to set developer mode");
        return TRUE;
    }

    addon_dev_mode1_complete_allow_set(object, invocation);
    return TRUE;
}

gboolean on_handle_allow_get(AddonDevMode1 *, GDBusMethodInvocation *invocation, gpointer)
{
    if (!authorize_call(invocation, ACTION_GET_ALLOWED))
        return TRUE;

    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> apis(get_devmode_allow(error.outPtr()));
    if (error) {
        reply_failure(invocation, __func__, error.get(), "Failed to get current developer mode");
        return TRUE;
    }

    // The stored value itself goes into the reply, not a copy of its entries.
    GVariant *list = apis ? apis.get() : g_variant_new_strv(nullptr, 0);
    g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&list, 1));
    return TRUE;
}

gboolean on_handle_allow_all_set(AddonDevMode1 *object, GDBusMethodInvocation *invocation,
                                 gboolean state, gpointer)
{
    if (!authorize_call(invocation, ACTION_SET_ALLOW_ALL))
        return TRUE;

    kvconf::GUniqueOutPtr<GError> error;
    if (!set_devmode_allow_all(state, error.outPtr())) {
        reply_failure(invocation, __func__, error.get(), "Failed to set new developer mode state");
        return TRUE;
    }

    addon_dev_mode1_complete_allow_all_set(object, invocation);
    return TRUE;
}
