// SPDX-License-Identifier: LGPL-2.1-or-later
// Arbitrary bytes as the configuration file: loading it and reading the list
// may fail, but must not crash, leak or run into undefined behaviour.

#include "fuzz-store.h"
#include "unique-fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace
{

void WriteConfig(const uint8_t *data, size_t size)
{
    kvconf::UniqueFd file(
        open(KVCONF_DEVMODE_CONFIG_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) {
        std::perror(KVCONF_DEVMODE_CONFIG_PATH);
        std::abort();
    }
    while (size > 0) {
        ssize_t written = write(file.get(), data, size);
        if (written <= 0) {
            std::perror(KVCONF_DEVMODE_CONFIG_PATH);
            std::abort();
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kvconf::fuzz::SetUpStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    WriteConfig(data, size);

    devmode_keyfile.reset();
    kvconf::GUniqueOutPtr<GError> error;
    if (load_devmode_config(error.outPtr())) {
        kvconf::GUniquePtr<GVariant> apis(get_devmode_allow(error.outPtr()));
        // A list, or none with or without an error: never a list and an error.
        if (apis && error)
            std::abort();
    } else if (!error || devmode_keyfile) {
        // A failed load reports why and leaves no configuration behind.
        std::abort();
    }
    devmode_keyfile.reset();
    return 0;
}
