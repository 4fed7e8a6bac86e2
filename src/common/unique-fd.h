// SPDX-License-Identifier: LGPL-2.1-or-later
// The owner of a file descriptor, as the GLib holders of glib-ptr.h are of
// GLib objects, and the one way to own a descriptor in korvaneconf, tests
// included:
//     kvconf::UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
//     if (!file) ...
// It closes what it holds when it goes, when it is given another descriptor
// with reset(), or when another holder is moved into it; release() hands the
// descriptor on without closing it. A moved-from holder holds nothing.
#pragma once

#include <unistd.h>

#include <utility>

namespace kvconf
{

class UniqueFd
{
  public:
    UniqueFd() = default;
    // Takes over fd, which nothing else may close; a negative fd is none.
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

    // Hands the descriptor to the caller, who must close it.
    int release() { return std::exchange(m_fd, -1); }
    // Closes what it holds, then takes over fd. An error of close() is lost
    // here: a caller that must see it closes release() itself.
    void reset(int fd = -1)
    {
        const int old = std::exchange(m_fd, fd);
        if (old >= 0)
            close(old);
    }

  private:
    int m_fd = -1;
};

} // namespace kvconf
