// SPDX-License-Identifier: LGPL-2.1-or-later
// The owner of a file descriptor, as the GLib holders of glib-ptr.h are of
// GLib objects: it closes what it holds unless it is handed on with release().
#pragma once

#include <unistd.h>

#include <utility>

namespace kvconf
{

class UniqueFd
{
  public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd;
};

} // namespace kvconf
