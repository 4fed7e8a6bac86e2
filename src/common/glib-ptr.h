// SPDX-License-Identifier: LGPL-2.1-or-later
// Ownership helpers for GLib and GObject resources.
//
// GUniquePtr<T> owns a plain GLib allocation and frees it with the matching
// GLib function. GRefPtr<T> owns one reference to a GObject; whether a raw
// pointer is taken over or gets a new reference is always spelled out at the
// call site (adopt() or addRef()). GUniqueOutPtr<T> hands a T ** out-argument
// to a GLib call and owns whatever the call stored there.
//
// These holders are the one way to own such resources in korvaneconf, tests
// included: g_autoptr and g_autofree are not used, so that every transfer of
// ownership reads the same. A type without a deleter here gets one.

#pragma once

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace kvconf
{

template <typename T>
struct GDeleter;

#define KVCONF_DEFINE_GDELETER(Type, free_func)                                                    \
    template <>                                                                                    \
    struct GDeleter<Type> {                                                                        \
        void operator()(Type *ptr) const                                                           \
        {                                                                                          \
            if (ptr)                                                                               \
                free_func(ptr);                                                                    \
        }                                                                                          \
    }

KVCONF_DEFINE_GDELETER(char, g_free);
KVCONF_DEFINE_GDELETER(char *, g_strfreev);
// The array of g_variant_get_strv(), whose strings belong to the value.
KVCONF_DEFINE_GDELETER(const char *, g_free);
KVCONF_DEFINE_GDELETER(GDBusNodeInfo, g_dbus_node_info_unref);
KVCONF_DEFINE_GDELETER(GError, g_error_free);
KVCONF_DEFINE_GDELETER(GKeyFile, g_key_file_unref);
KVCONF_DEFINE_GDELETER(GMainContext, g_main_context_unref);
KVCONF_DEFINE_GDELETER(GMainLoop, g_main_loop_unref);
KVCONF_DEFINE_GDELETER(GSource, g_source_unref);
KVCONF_DEFINE_GDELETER(GVariant, g_variant_unref);
KVCONF_DEFINE_GDELETER(GVariantIter, g_variant_iter_free);
KVCONF_DEFINE_GDELETER(GOptionContext, g_option_context_free);
KVCONF_DEFINE_GDELETER(GStrvBuilder, g_strv_builder_unref);
KVCONF_DEFINE_GDELETER(GBytes, g_bytes_unref);
KVCONF_DEFINE_GDELETER(GPtrArray, g_ptr_array_unref);

#undef KVCONF_DEFINE_GDELETER

// g_string_free() also takes whether to free the characters.
template <>
struct GDeleter<GString> {
    void operator()(GString *ptr) const
    {
        if (ptr)
            g_string_free(ptr, TRUE);
    }
};

template <typename T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;

// Owns the value a GLib call stores through a T ** out-argument:
//     GUniqueOutPtr<GError> error;
//     if (!g_file_get_contents(path, &contents, nullptr, error.outPtr())) ...
template <typename T>
class GUniqueOutPtr
{
  public:
    GUniqueOutPtr() = default;
    GUniqueOutPtr(const GUniqueOutPtr &) = delete;
    GUniqueOutPtr &operator=(const GUniqueOutPtr &) = delete;
    ~GUniqueOutPtr() { reset(); }

    // Frees any previous value, so the slot is empty when the callee sees it.
    T **outPtr()
    {
        reset();
        return &m_ptr;
    }

    T *get() const { return m_ptr; }
    T *operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    T *release() { return std::exchange(m_ptr, nullptr); }
    void reset() { GDeleter<T>()(std::exchange(m_ptr, nullptr)); }

  private:
    T *m_ptr = nullptr;
};

// One reference to a GObject (any type whose instances are GObjects).
template <typename T>
class GRefPtr
{
  public:
    GRefPtr() = default;
    GRefPtr(std::nullptr_t) {}
    GRefPtr(const GRefPtr &other) : m_ptr(other.m_ptr) { ref_if_non_null(m_ptr); }
    GRefPtr(GRefPtr &&other) noexcept : m_ptr(other.release()) {}
    ~GRefPtr() { unref_if_non_null(m_ptr); }

    GRefPtr &operator=(GRefPtr other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }

    // Takes over a reference the caller already owns.
    static GRefPtr adopt(T *ptr)
    {
        GRefPtr result;
        result.m_ptr = ptr;
        return result;
    }

    // Takes a new reference of its own.
    static GRefPtr addRef(T *ptr)
    {
        ref_if_non_null(ptr);
        return adopt(ptr);
    }

    T *get() const { return m_ptr; }
    T *operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    // Hands the reference to the caller, who must drop it.
    T *release() { return std::exchange(m_ptr, nullptr); }
    void reset() { unref_if_non_null(std::exchange(m_ptr, nullptr)); }

  private:
    static void ref_if_non_null(T *ptr)
    {
        if (ptr)
            g_object_ref(ptr);
    }
    static void unref_if_non_null(T *ptr)
    {
        if (ptr)
            g_object_unref(ptr);
    }

    T *m_ptr = nullptr;
};

} // namespace kvconf
