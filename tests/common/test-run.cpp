// SPDX-License-Identifier: LGPL-2.1-or-later
// What main() of every korvaneconf test binary runs (test-main.cpp).
//
//   <test> [GTEST OPTIONS]               inside kvconf-sandbox, as CTest runs it
//   <test> --installed [GTEST OPTIONS]   against the installed service, as root

#include "kvconf-test.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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

// Takes --installed out of the arguments; true when it was there.
bool TakeInstalledOption(int *argc, char **argv)
{
    bool found = false;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp(argv[i], "--installed") == 0)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    *argc = kept;
    return found;
}

bool InCi()
{
    const char *ci = std::getenv("CI");
    return ci && *ci;
}

// The device's stored list is the device's: the run puts it back at its end.
class StoredListKeeper : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        struct stat st;
        if (lstat(kvconf::test::kConfigPath, &st) == 0 && S_ISREG(st.st_mode)) {
            m_content = kvconf::test::ReadFile(kvconf::test::kConfigPath);
            m_mode = st.st_mode & 07777;
        }
    }

    void TearDown() override
    {
        if (kvconf::test::Run({"systemctl", "stop", "korvaneconf.service"}).status !=
            kvconf::test::ExitStatus::ExitedWith(0))
            std::fprintf(stderr, "cannot stop korvaneconf.service to put the stored list back\n");
        std::remove(kvconf::test::kConfigPath);
        if (!m_content)
            return;
        kvconf::test::WriteFile(kvconf::test::kConfigPath, *m_content);
        if (chmod(kvconf::test::kConfigPath, m_mode) != 0 || !kvconf::test::ListInFile())
            std::fprintf(stderr, "the stored list was not put back as it was in %s\n",
                         kvconf::test::kConfigPath);
    }

  private:
    std::optional<std::string> m_content;
    mode_t m_mode = 0600;
};

} // namespace

int kvconf::test::RunTests(int argc, char **argv)
{
    // A GLib critical is a programming error in the code under test.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));

    const bool installed = TakeInstalledOption(&argc, argv);
    const bool help = AsksForHelp(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases touches nothing.
    const bool runs = !help && !GTEST_FLAG_GET(list_tests);

    if (installed) {
        // The cases that need the sandbox are left out of this run.
        std::string filter = GTEST_FLAG_GET(filter);
        const std::string sandbox_only = SandboxOnlyFilter();
        if (!sandbox_only.empty())
            filter += (filter.find('-') == std::string::npos ? "-" : ":") + sandbox_only;
        GTEST_FLAG_SET(filter, filter);
    }
    if (runs && installed) {
        if (geteuid() != 0) {
            std::fprintf(stderr, "%s: the installed tests run as root%s\n", argv[0],
                         InCi() ? "; in CI nothing may skip" : ": skipped");
            return InCi() ? 1 : 77;
        }
        SetTarget(Target::Installed);
        ::testing::AddGlobalTestEnvironment(new StoredListKeeper);
    } else if (runs && !InSandbox()) {
        // Running the cases outside the sandbox would reach the host's /etc,
        // /var/lock, /dev/log and system bus.
        std::fprintf(stderr,
                     "%s: tests run only inside kvconf-sandbox, e.g.\n"
                     "  <build>/tests/sandbox/kvconf-sandbox -- %s\n"
                     "or, as root on a system with korvaneconf installed, with --installed\n",
                     argv[0], argv[0]);
        return 1;
    }

    int result = RUN_ALL_TESTS();

    const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
    if (InCi() && skipped > 0) {
        std::fprintf(stderr, "%s: %d test(s) skipped, which fails the run in CI\n", argv[0],
                     skipped);
        return 1;
    }
    return result;
}
