# SPDX-License-Identifier: LGPL-2.1-or-later
# The daemon and its two libraries are C++ that needs nothing of the C++
# runtime libraries (libstdc++, and libgcc_s for unwinding), so that the
# process maps none of their pages: on a device those would be the larger part
# of the daemon's private memory. Its code throws nothing and asks no object
# its type (-fno-exceptions -fno-rtti), uses only the header-only parts of the
# standard library, and takes operator new and delete from the executable's
# own src/service/operator-new.cpp. It is linked --as-needed, so that a
# runtime it does not use is not loaded, and once linked its dynamic section
# is checked: a binary that still needs either library fails the build, with
# the symbols it takes from them.
#
#   kvconf_no_cxx_runtime(<target>...)
#
# A static library is only compiled so. The client and the tests keep the
# whole C++ runtime.

set(KVCONF_CHECK_NO_CXX_RUNTIME_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KvconfCheckNoCxxRuntime.cmake)

# On 32-bit ARM (EABI) the destructor of an object with static storage is
# registered through __aeabi_atexit, which only libstdc++ defines; atexit()
# is libc's, and the daemon and its libraries are never unloaded before the
# process ends, which is when both run the destructors.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(KVCONF_NO_CXX_RUNTIME_FLAGS -fno-use-cxa-atexit)
endif()

# libstdc++'s assertions (_GLIBCXX_ASSERTIONS, which gcc 15 and later turn
# on in every build without optimization) report a failure through
# std::__glibcxx_assert_fail, which only libstdc++ defines: they stay off.
list(APPEND KVCONF_NO_CXX_RUNTIME_FLAGS -U_GLIBCXX_ASSERTIONS -D_GLIBCXX_NO_ASSERTIONS)

function(kvconf_no_cxx_runtime)
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE
            $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti ${KVCONF_NO_CXX_RUNTIME_FLAGS}>)
        get_target_property(type ${target} TYPE)
        if(NOT (type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY"))
            continue()
        endif()
        # g++ links libgcc_s ahead of libgcc, so the arithmetic helpers that
        # 32-bit ARM calls for 64-bit division (__aeabi_ldivmod) would come
        # from the shared one; a C program takes them from the static libgcc,
        # and so does this.
        target_link_options(${target} PRIVATE LINKER:--as-needed -static-libgcc)
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DNM=${CMAKE_NM}
                    -DBINARY=$<TARGET_FILE:${target}>
                    -P ${KVCONF_CHECK_NO_CXX_RUNTIME_SCRIPT}
            VERBATIM)
    endforeach()
endfunction()
