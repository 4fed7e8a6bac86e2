// SPDX-License-Identifier: LGPL-2.1-or-later
// main() of every korvaneconf test binary; one with options of its own
// defines its own main() and calls RunTests() with the rest.

#include "kvconf-test.h"

int main(int argc, char **argv)
{
    return kvconf::test::RunTests(argc, argv);
}
