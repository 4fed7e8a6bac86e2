// SPDX-License-Identifier: LGPL-2.1-or-later
#include "kesl.h"

#include "glib-ptr.h"

#include <gio/gio.h>
#include <polkit/polkit.h>

#include <utility>

namespace
{

// Empty before kesl_init() and after kesl_release().
kvconf::GRefPtr<PolkitAuthority> authority;

// Sets KESL_ERROR_FAILED with the text that polkitd or the bus sent, without
// the "GDBus.Error:<name>: " wrapping that GDBus puts around remote errors.
void fail_with_remote_message(GError *cause, const char *fallback, GError **error)
{
    if (!cause) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_FAILED, fallback);
        return;
    }
    g_dbus_error_strip_remote_error(cause);
    g_set_error_literal(error, KESL_ERROR, KESL_ERROR_FAILED, cause->message);
}

} // namespace

extern "C" GQuark kesl_error_quark(void)
{
    return g_quark_from_static_string("kesl-error-quark");
}

extern "C" gboolean kesl_init(GError **error)
{
    if (authority)
        return TRUE;

    kvconf::GUniqueOutPtr<GError> local_error;
    auto connected = kvconf::GRefPtr<PolkitAuthority>::adopt(
        polkit_authority_get_sync(nullptr, local_error.outPtr()));
    if (!connected) {
        fail_with_remote_message(local_error.get(), "Failed to connect to the PolicyKit authority",
                                 error);
        return FALSE;
    }
    authority = std::move(connected);
    return TRUE;
}

extern "C" gboolean kesl_check_auth(const char *sender, const char *action_id, GError **error)
{
    if (!authority) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_NOT_INITIALIZED,
                            "Access control is not initialized");
        return FALSE;
    }
    // polkit and GVariant reject these with a critical, so they must not get that far.
    if (!sender || !g_dbus_is_name(sender)) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_INVALID_ARGUMENT,
                            "Sender is not a valid D-Bus name");
        return FALSE;
    }
    if (!action_id || !*action_id || !g_utf8_validate(action_id, -1, nullptr)) {
        g_set_error_literal(error, KESL_ERROR, KESL_ERROR_INVALID_ARGUMENT,
                            "Action id is NULL, empty or not valid UTF-8");
        return FALSE;
    }

    auto subject = kvconf::GRefPtr<PolkitSubject>::adopt(polkit_system_bus_name_new(sender));
    kvconf::GUniqueOutPtr<GError> local_error;
    auto result =
        kvconf::GRefPtr<PolkitAuthorizationResult>::adopt(polkit_authority_check_authorization_sync(
            authority.get(), subject.get(), action_id, nullptr,
            POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE, nullptr, local_error.outPtr()));
    if (!result) {
        // Even polkit's own NotAuthorized error lands here: it says the service
        // may not ask about this subject, not that the subject was refused.
        fail_with_remote_message(local_error.get(), "PolicyKit check failed", error);
        return FALSE;
    }
    if (!polkit_authorization_result_get_is_authorized(result.get())) {
        g_set_error(error, KESL_ERROR, KESL_ERROR_NOT_AUTHORIZED,
                    "Not authorized to perform action %s", action_id);
        return FALSE;
    }
    return TRUE;
}

extern "C" void kesl_release(void)
{
    authority.reset();
}
