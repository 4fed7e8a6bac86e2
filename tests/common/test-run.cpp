// SPDX-License-Identifier: LGPL-2.1-or-later
// What main() of every korvaneconf test binary runs (test-main.cpp).

#include "kvconf-test.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

bool AsksForHelp(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
            std::strcmp(argv[i], "--gtest_help") == 0 || std::strcmp(argv[i], "-?") == 0)
            return true;
    }
    return false;
}

} // namespace

int kvconf::test::RunTests(int argc, char **argv)
{
    // A GLib critical is a programming error in the code under test.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));

    const bool help = AsksForHelp(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases touches nothing; running them outside the sandbox
    // would reach the host's /etc, /var/lock, /dev/log and system bus.
    if (!help && !GTEST_FLAG_GET(list_tests) && !kvconf::test::InSandbox()) {
        std::fprintf(stderr,
                     "%s: tests run only inside kvconf-sandbox, e.g.\n"
                     "  <build>/tests/sandbox/kvconf-sandbox -- %s\n",
                     argv[0], argv[0]);
        return 1;
    }

    int result = RUN_ALL_TESTS();

    const char *ci = std::getenv("CI");
    const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
    if (ci && *ci && skipped > 0) {
        std::fprintf(stderr, "%s: %d test(s) skipped, which fails the run in CI\n", argv[0],
                     skipped);
        return 1;
    }
    return result;
}
