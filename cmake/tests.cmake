# pdxkeep_add_gtest(TARGET [DISCOVERY_TIMEOUT SECONDS])
#
# A GoogleTest program registered with ctest, the same way in every test
# tree.  Natively each test case is a test of its own
# (gtest_discover_tests, which runs the program at build time to list
# them).  In the Windows build the program is one test, run under Wine
# through the cross-compiling emulator (cmake/mingw-i686.cmake): discovery
# there would start Wine for every test program at every build.
function(pdxkeep_add_gtest target)
    cmake_parse_arguments(arg "" "DISCOVERY_TIMEOUT" "" ${ARGN})
    if(WIN32)
        add_test(NAME ${target} COMMAND ${target})
    elseif(arg_DISCOVERY_TIMEOUT)
        gtest_discover_tests(${target} DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
    else()
        gtest_discover_tests(${target})
    endif()
endfunction()
