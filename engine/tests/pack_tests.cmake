# The engine tests of the replacements (pack, restore): restructure,
# refusals, busy tables, recovery and the fault-injection loops.  Included
# from CMakeLists.txt in this folder.
add_executable(engine_pack_tests pack_table_test.cpp replace_test.cpp progress_test.cpp
               restore_test.cpp)
target_link_libraries(engine_pack_tests PRIVATE engine paradox_testing GTest::gtest_main)
target_compile_definitions(engine_pack_tests PRIVATE PDXKEEP_SHARED_DIR="${PDXKEEP_SHARED_DIR}")
if(WIN32)
    # Another process that holds a file open without sharing, for the
    # restore's busy test (beside the test program, which starts it).
    add_executable(hold_file hold_file.cpp)
    target_link_libraries(hold_file PRIVATE os)
    add_dependencies(engine_pack_tests hold_file)
    add_test(NAME engine_pack_tests COMMAND engine_pack_tests)
else()
    gtest_discover_tests(engine_pack_tests)
endif()

# Its own program: it replaces the global operator new.
add_executable(engine_alloc_tests alloc_failure_test.cpp)
target_link_libraries(engine_alloc_tests PRIVATE engine paradox_testing GTest::gtest_main)
if(WIN32)
    add_test(NAME engine_alloc_tests COMMAND engine_alloc_tests)
else()
    gtest_discover_tests(engine_alloc_tests)
endif()
