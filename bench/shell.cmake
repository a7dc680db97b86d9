# Start-up of pexolin-admin: to the bridge's first accepted connection and to
# the page's first paint. Needs an X server: run it through with-xvfb.sh.
if(PEXOLIN_BUILD_SHELL AND PEXOLIN_BUILD_TESTS)
    add_executable(pexolin-bench-admin-start ${CMAKE_CURRENT_LIST_DIR}/AdminStartBench.cpp)
    target_link_libraries(pexolin-bench-admin-start PRIVATE pexolin_test_support benchmark::benchmark)
    add_dependencies(pexolin-bench-admin-start pexolin-admin-test)
endif()
