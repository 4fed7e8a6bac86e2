// SPDX-License-Identifier: LGPL-2.1-or-later
#include "kvconf-stop.h"

#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

int stop_pipe[2] = {-1, -1};

// GLib from 2.78 on takes O_CLOEXEC and logs a debug line for FD_CLOEXEC,
// which would be in the daemon's log at every start; before 2.78 it refuses
// O_CLOEXEC.
#if GLIB_CHECK_VERSION(2, 78, 0)
constexpr int PIPE_CLOEXEC = O_CLOEXEC;
#else
constexpr int PIPE_CLOEXEC = FD_CLOEXEC;
#endif

constexpr int stop_signals[] = {SIGTERM, SIGINT};
// Which of stop_signals have been received.
volatile sig_atomic_t stop_received[G_N_ELEMENTS(stop_signals)];

// Async-signal context: only the flags and one write(2), which cannot block
// (the pipe is non-blocking, and one byte is enough for it to stay readable).
void on_stop_signal(int signo)
{
    const int saved_errno = errno;
    for (gsize i = 0; i < G_N_ELEMENTS(stop_signals); i++) {
        if (stop_signals[i] == signo)
            stop_received[i] = 1;
    }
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

    if (!g_unix_open_pipe(stop_pipe, PIPE_CLOEXEC, error))
        return FALSE;
    if (!g_unix_set_fd_nonblocking(stop_pipe[1], TRUE, error))
        return FALSE;

    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : stop_signals) {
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

void kvconf_stop_acted_on(void)
{
    for (gsize i = 0; i < G_N_ELEMENTS(stop_signals); i++) {
        if (stop_received[i])
            signal(stop_signals[i], SIG_DFL);
    }
}
