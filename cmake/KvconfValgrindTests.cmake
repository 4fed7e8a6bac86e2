# SPDX-License-Identifier: LGPL-2.1-or-later
# KVCONF_VALGRIND_TESTS: the end-to-end test binaries once more, each case as a
# CTest test "valgrind.<Suite>.<Case>" with the label "valgrind", in its own
# sandbox as usual, and with every daemon that it starts running under
# valgrind (through KVCONF_DAEMON_WRAPPER, see Daemon::Start()).
#
# A daemon that reads or writes invalid memory, uses an uninitialised value in
# a decision, or ends with memory definitely or indirectly lost exits with
# status 99 instead of its own, which the cases check; and valgrind's report
# of an error, or its summary with a non-zero error count, fails the test even
# when a case does not look at the status. A daemon ended by SIGKILL is not
# checked for leaks.
#
#   ctest -L valgrind
#
# Possibly lost and still reachable blocks are GLib's type system and caches,
# which live as long as the process, and are not errors.

option(KVCONF_VALGRIND_TESTS "Also register the end-to-end tests with the daemon under valgrind" OFF)

# The test binaries that start the built daemon. A name without a target in
# this build is skipped, so a binary can be listed before it exists.
set(KVCONF_VALGRIND_TEST_TARGETS
    test-client
    test-devmode-service
    test-interface
    test-bad-input
    test-fault
    test-hostile
    test-undecodable
    test-service)

# Valgrind runs the daemon many times slower than it runs natively.
set(KVCONF_VALGRIND_TEST_TIMEOUT 600)

if(NOT KVCONF_VALGRIND_TESTS)
    return()
endif()

include(GoogleTest)
find_program(KVCONF_VALGRIND valgrind REQUIRED)

# GLib's own suppressions (libglib2.0-dev) cover its one-time allocations.
set(kvconf_glib_supp /usr/share/glib-2.0/valgrind/glib.supp)
set(kvconf_valgrind_command
    "${KVCONF_VALGRIND} --leak-check=full --show-leak-kinds=definite,indirect"
    " --errors-for-leak-kinds=definite,indirect --error-exitcode=99"
    " --track-origins=yes --num-callers=40")
if(EXISTS ${kvconf_glib_supp})
    list(APPEND kvconf_valgrind_command " --suppressions=${kvconf_glib_supp}")
endif()
list(JOIN kvconf_valgrind_command "" kvconf_valgrind_command)

# Valgrind reports each memory error as it happens, and the leaks and the
# error count when the daemon exits; a daemon that is killed prints no summary.
set(kvconf_valgrind_errors
    "ERROR SUMMARY: [1-9]"
    "==[0-9]+== (Invalid (read|write|free)|Mismatched free|Conditional jump|Use of uninitialised)"
    "==[0-9]+== (Syscall param|Source and destination overlap|Process terminating)")

foreach(target IN LISTS KVCONF_VALGRIND_TEST_TARGETS)
    if(NOT TARGET ${target})
        continue()
    endif()
    get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
    if(NOT emulator)
        message(FATAL_ERROR "${target} is not a sandbox test (kvconf_add_sandbox_test)")
    endif()
    gtest_discover_tests(${target}
        TEST_PREFIX valgrind.
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        NO_PRETTY_VALUES
        TEST_LIST ${target}_VALGRIND_TESTS)

    # The properties hold lists, which gtest_discover_tests() cannot pass
    # on: set after the list is read. The daemon hands every GSlice block to
    # malloc by itself, so that valgrind sees each one.
    set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_valgrind_properties.cmake)
    # HeldStartTest signals the daemon once it catches the signals, which it
    # tells from the dispositions /proc shows; under valgrind those are
    # valgrind's own, caught from the start, so a signal could come before
    # the daemon's handler is in. It runs without valgrind only.
    file(WRITE ${properties_file}
        "foreach(test IN LISTS ${target}_VALGRIND_TESTS)\n"
        "    if(test MATCHES \"/HeldStartTest\\\\.\")\n"
        "        set_tests_properties(\"\${test}\" PROPERTIES DISABLED TRUE)\n"
        "    endif()\n"
        "    set_tests_properties(\"\${test}\" PROPERTIES\n"
        "        TIMEOUT ${KVCONF_VALGRIND_TEST_TIMEOUT}\n"
        "        LABELS valgrind\n"
        "        SKIP_RETURN_CODE 77\n"
        "        FAIL_REGULAR_EXPRESSION \"${kvconf_valgrind_errors}\"\n"
        "        ENVIRONMENT \"KVCONF_DAEMON_WRAPPER=${kvconf_valgrind_command}\")\n"
        "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endforeach()
unset(kvconf_valgrind_command)
unset(kvconf_valgrind_errors)
unset(kvconf_glib_supp)
