// SPDX-License-Identifier: LGPL-2.1-or-later
// Reads a configuration file taken from a disk after a power cut the way the
// service reads it at start, and prints the stored list, one entry a line.
// Exits 1, with the reason on stderr, when the service could not load it.
//
//   kvconf-power-read FILE

#include "devmode-config.h"
#include "glib-ptr.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: kvconf-power-read FILE\n");
        return 2;
    }

    kvconf::GUniquePtr<GKeyFile> keyfile(g_key_file_new());
    kvconf::GUniqueOutPtr<GError> error;
    if (!g_key_file_load_from_file(keyfile.get(), argv[1], G_KEY_FILE_NONE, error.outPtr())) {
        fprintf(stderr, "%s\n", error->message);
        return 1;
    }

    // A missing group or key is an empty list, as for the service.
    if (!g_key_file_has_key(keyfile.get(), KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY, nullptr))
        return 0;
    kvconf::GUniquePtr<char *> apis(g_key_file_get_string_list(
        keyfile.get(), KVCONF_DEVMODE_GROUP, KVCONF_DEVMODE_KEY, nullptr, error.outPtr()));
    if (!apis) {
        fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    for (char **api = apis.get(); *api; api++)
        printf("%s\n", *api);
    return 0;
}
