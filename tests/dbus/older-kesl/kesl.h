// SPDX-License-Identifier: LGPL-2.1-or-later
// libkesl's header as a device's older library has it: without
// kesl_init_on_connection() and kesl_check_auth_interruptible(). The daemon's
// code for such a library is compiled against it, so that it keeps building.
#include_next <kesl.h>

#undef KESL_HAVE_INIT_ON_CONNECTION
#undef KESL_HAVE_CHECK_AUTH_INTERRUPTIBLE
