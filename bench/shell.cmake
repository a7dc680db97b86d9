# Start-up of pexolin-admin: to the bridge's first accepted connection and to
# the page's first paint. Needs an X server: run it through with-xvfb.sh.
if(PEXOLIN_BUILD_SHELL AND PEXOLIN_BUILD_TESTS)
    add_executable(pexolin-bench-admin-start ${CMAKE_CURRENT_LIST_DIR}/AdminStartBench.cpp)
    target_link_libraries(pexolin-bench-admin-start PRIVATE pexolin_test_support benchmark::benchmark)
    add_dependencies(pexolin-bench-admin-start pexolin-admin-test)

    # The WebKitGTK window beside the browser window (--window browser): start
    # to page shown, and the process tree's PSS with the retry overlay showing.
    add_executable(pexolin-bench-window ${CMAKE_CURRENT_LIST_DIR}/WindowFootprintBench.cpp)
    target_link_libraries(pexolin-bench-window PRIVATE pexolin_test_support benchmark::benchmark)
    add_dependencies(pexolin-bench-window pexolin-admin-test)
endif()
