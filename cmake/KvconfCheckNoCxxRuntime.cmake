# SPDX-License-Identifier: LGPL-2.1-or-later
# cmake -DREADELF=<readelf> -DNM=<nm> -DBINARY=<file> -P KvconfCheckNoCxxRuntime.cmake
#
# Fails when BINARY lists libstdc++ or libgcc_s among the libraries it needs
# (see KvconfNoCxxRuntime.cmake), naming the symbols it takes from them.

execute_process(COMMAND ${READELF} -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot read the dynamic section of ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[(libstdc\\+\\+|libgcc_s)[^]\n]*\\]" runtime "${dynamic}")
if(NOT runtime)
    return()
endif()

string(REGEX REPLACE "[^[]*\\[([^]]*)\\]" "\\1 " runtime "${runtime}")
execute_process(COMMAND ${NM} -D --undefined-only ${BINARY} OUTPUT_VARIABLE undefined)
# ARM's own versions have a tag before the number (CXXABI_ARM_1.3.3).
string(REGEX MATCHALL "[^ \n]+@(GLIBCXX|CXXABI|GCC)_[A-Z_]*[0-9.]+" symbols "${undefined}")
list(JOIN symbols "\n  " symbols)
message(FATAL_ERROR "${BINARY} needs ${runtime}- the daemon's code must not use the C++ "
    "runtime (cmake/KvconfNoCxxRuntime.cmake); it takes:\n  ${symbols}")
