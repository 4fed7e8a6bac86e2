# SPDX-License-Identifier: LGPL-2.1-or-later
# Compiler instrumentation for the checked builds.
#
# KVCONF_SANITIZE: everything (daemon, libraries, tests and their helpers) is
# built with AddressSanitizer (LeakSanitizer included) and
# UndefinedBehaviorSanitizer. Undefined behaviour ends the process like a
# memory error does, so no report can scroll by in a passing test.
#
# KVCONF_FUZZ: the same sanitizers plus libFuzzer's coverage instrumentation,
# so that the fuzz targets in fuzz/ are guided by the code under test and not
# only by their own harness. Needs clang.

if(KVCONF_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KVCONF_FUZZ needs clang (configure with CC=clang CXX=clang++)")
endif()

if(KVCONF_SANITIZE OR KVCONF_FUZZ)
    set(kvconf_sanitizers address,undefined)
    if(KVCONF_FUZZ)
        string(APPEND kvconf_sanitizers ",fuzzer-no-link")
    endif()
    add_compile_options(-fsanitize=${kvconf_sanitizers} -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    unset(kvconf_sanitizers)
endif()
