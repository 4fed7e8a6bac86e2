# SPDX-License-Identifier: LGPL-2.1-or-later
# Where the system looks for the files korvaneconf installs.
#
# Every directory is a cache variable, so a packager may name any other one:
# a relative path is taken under the install prefix, an absolute one is used
# as it is. By default each comes from the platform's own pkg-config file, as
# the system's other services take it, and from GNUInstallDirs where that file
# is not installed.
#
# pkg-config answers with absolute paths. One under the module's own prefix
# (/usr/lib/tmpfiles.d under /usr) is kept relative to it, so that it follows
# the install prefix. One outside it (Debian 12's /lib/systemd/system) stays
# where the platform puts it when korvaneconf is installed into the platform's
# prefix, and is taken under the install prefix otherwise, so that
# `cmake --install --prefix <dir>` never writes outside <dir>.

# kvconf_platform_dir(<var> <module> <variable> <suffix> <fallback> <doc>)
#
# Sets the cache variable <var> (default: pkg-config's <variable> of <module>
# followed by <suffix>, or <fallback> without that module) and the variables
# <var>_PLATFORM (that default) and <var>_PLATFORM_PREFIX (the module's prefix).
function(kvconf_platform_dir var module variable suffix fallback doc)
    pkg_get_variable(value ${module} ${variable})
    pkg_get_variable(module_prefix ${module} prefix)
    if(value)
        string(APPEND value "${suffix}")
        cmake_path(IS_PREFIX module_prefix "${value}" NORMALIZE under_prefix)
        if(module_prefix AND under_prefix)
            cmake_path(RELATIVE_PATH value BASE_DIRECTORY "${module_prefix}")
        endif()
        set(origin "pkg-config ${module} ${variable}")
    else()
        set(value "${fallback}")
        set(module_prefix "")
        set(origin "${module} not found by pkg-config")
    endif()
    set(${var} "${value}" CACHE STRING "${doc}")
    set(${var}_PLATFORM "${value}" PARENT_SCOPE)
    set(${var}_PLATFORM_PREFIX "${module_prefix}" PARENT_SCOPE)
    message(STATUS "${var}: ${${var}} (platform: ${value}, from ${origin})")
endfunction()

kvconf_platform_dir(KVCONF_SYSTEMDUNITDIR systemd systemdsystemunitdir ""
    "lib/systemd/system" "systemd system units")
kvconf_platform_dir(KVCONF_TMPFILESDIR systemd tmpfilesdir ""
    "lib/tmpfiles.d" "tmpfiles.d entries")
kvconf_platform_dir(KVCONF_DBUS_SERVICEDIR dbus-1 system_bus_services_dir ""
    "${CMAKE_INSTALL_DATADIR}/dbus-1/system-services" "D-Bus system service activation files")
kvconf_platform_dir(KVCONF_DBUS_POLICYDIR dbus-1 datadir "/dbus-1/system.d"
    "${CMAKE_INSTALL_DATADIR}/dbus-1/system.d" "D-Bus system bus policies")
kvconf_platform_dir(KVCONF_DBUS_INTERFACESDIR dbus-1 interfaces_dir ""
    "${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces" "D-Bus interface descriptions")
kvconf_platform_dir(KVCONF_POLKIT_ACTIONDIR polkit-gobject-1 policydir ""
    "${CMAKE_INSTALL_DATADIR}/polkit-1/actions" "polkit actions")
kvconf_platform_dir(KVCONF_BASHCOMPLETIONDIR bash-completion completionsdir ""
    "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" "bash completions")
set(KVCONF_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig" CACHE STRING "pkg-config files")
set(KVCONF_PKGCONFIGDIR_PLATFORM "${KVCONF_PKGCONFIGDIR}")
set(KVCONF_PKGCONFIGDIR_PLATFORM_PREFIX "")

# The names of the directories above, for the install-time code that
# resolves them (data/CMakeLists.txt).
set(KVCONF_INSTALL_DIR_VARIABLES KVCONF_SYSTEMDUNITDIR KVCONF_TMPFILESDIR KVCONF_DBUS_SERVICEDIR
    KVCONF_DBUS_POLICYDIR KVCONF_DBUS_INTERFACESDIR KVCONF_POLKIT_ACTIONDIR KVCONF_BASHCOMPLETIONDIR
    KVCONF_PKGCONFIGDIR)
