// SPDX-License-Identifier: LGPL-2.1-or-later
#include "kvconf-stop.h"

#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace
{

int stop_pipe[2] = {-1, -1};

// Async-signal context: only one write(2), which cannot block
// (the pipe is non-blocking, and one byte is enough for it to stay readable).
void on_stop_signal(int)
{
    const int saved_errno = errno;
    const char byte = 0;
    if (write(stop_pipe[1], &byte, 1) < 0) {
        // Full already: it is readable, which is all that counts.
    }
    errno = saved_errno;
}

} // namespace

gboolean kvconf_stop_init(GError **error)
{
    if (stop_pipe[0] >= 0)
        return TRUE;

    if (!g_unix_open_pipe(stop_pipe, FD_CLOEXEC, error))
        return FALSE;
    if (!g_unix_set_fd_nonblocking(stop_pipe[1], TRUE, error))
        return FALSE;

    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT}) {
        if (sigaction(signal, &action, nullptr) != 0) {
            const int saved_errno = errno;
            g_set_error(error, G_UNIX_ERROR, 0, "Cannot handle signal %d: %s", signal,
                        std::strerror(saved_errno));
            return FALSE;
        }
    }
    return TRUE;
}

int kvconf_stop_fd(void)
{
    return stop_pipe[0];
}
