// SPDX-License-Identifier: LGPL-2.1-or-later
// Any list that the bus can carry, stored by an update and read back, right
// after the update and after a fresh load, comes back exactly: the same
// entries in the same order.
//
// The input is the list: each entry ends with a NUL byte, and a last entry
// without one counts too, so every list (the empty one and one empty string
// included) has an input. Entries are made valid UTF-8, as D-Bus strings are.

#include "fuzz-store.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> DecodeList(const uint8_t *data, size_t size)
{
    std::vector<std::string> entries;
    const char *bytes = reinterpret_cast<const char *>(data);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && bytes[i] != '\0')
            continue;
        if (i < size || i > start) {
            kvconf::GUniquePtr<char> valid(
                g_utf8_make_valid(bytes + start, static_cast<gssize>(i - start)));
            entries.emplace_back(valid.get());
        }
        start = i + 1;
    }
    return entries;
}

std::string Quote(const char *text)
{
    kvconf::GUniquePtr<char> escaped(g_strescape(text, nullptr));
    return std::string("\"") + escaped.get() + "\"";
}

// The key-file format cannot keep a form feed at the start of a value, so the
// store refuses a list whose first entry starts with one.
bool StartsWithFormFeed(const std::vector<std::string> &entries)
{
    return !entries.empty() && !entries[0].empty() && entries[0][0] == '\f';
}

[[noreturn]] void Fail(const char *what, const GError *error)
{
    std::fprintf(stderr, "%s: %s\n", what, error ? error->message : "(no error set)");
    std::abort();
}

void Compare(const std::vector<std::string> &stored, GVariant *read_list)
{
    // The strings stay in read_list.
    kvconf::GUniquePtr<const char *> read_strv(read_list ? g_variant_get_strv(read_list, nullptr)
                                                         : nullptr);
    const char *const *read = read_strv.get();
    guint length = read ? g_strv_length(const_cast<char **>(read)) : 0;
    bool equal = read && length == stored.size();
    for (guint i = 0; equal && i < length; ++i)
        equal = stored[i] == read[i];
    if (equal)
        return;

    std::fprintf(stderr, "stored %zu entries:\n", stored.size());
    for (const std::string &entry : stored)
        std::fprintf(stderr, "  %s\n", Quote(entry.c_str()).c_str());
    if (!read) {
        std::fprintf(stderr, "read back: none\n");
    } else {
        std::fprintf(stderr, "read back %u entries:\n", length);
        for (guint i = 0; i < length; ++i)
            std::fprintf(stderr, "  %s\n", Quote(read[i]).c_str());
    }
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kvconf::fuzz::SetUpStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> entries = DecodeList(data, size);
    std::vector<const char *> apis;
    for (const std::string &entry : entries)
        apis.push_back(entry.c_str());
    apis.push_back(nullptr);

    // Every input starts from a fresh device, so that a failure replays alone.
    if (unlink(KVCONF_DEVMODE_CONFIG_PATH) != 0 && errno != ENOENT) {
        std::perror(KVCONF_DEVMODE_CONFIG_PATH);
        std::abort();
    }
    devmode_keyfile.reset();
    kvconf::GUniqueOutPtr<GError> error;
    if (!load_devmode_config(error.outPtr()))
        Fail("load on a fresh device", error.get());
    const bool stored = update_devmode_config(apis.data(), error.outPtr());
    if (StartsWithFormFeed(entries)) {
        if (stored)
            Fail("update of a list the file cannot hold", nullptr);
        return 0;
    }
    if (!stored)
        Fail("update", error.get());
    kvconf::GUniquePtr<GVariant> kept(get_devmode_allow(error.outPtr()));
    if (error)
        Fail("get after the update", error.get());
    Compare(entries, kept.get());

    devmode_keyfile.reset();
    if (!load_devmode_config(error.outPtr()))
        Fail("load of the file that the update wrote", error.get());
    kvconf::GUniquePtr<GVariant> read(get_devmode_allow(error.outPtr()));
    if (error)
        Fail("get after the reload", error.get());
    Compare(entries, read.get());

    devmode_keyfile.reset();
    return 0;
}
