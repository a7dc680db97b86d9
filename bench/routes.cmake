# Drawer and print route latency next to GET /, against a loopback fake network printer.
if(TARGET pexolin_fake_network_printer)
    add_executable(pexolin-bench-routes ${CMAKE_CURRENT_LIST_DIR}/RouteLatency.cpp)
    target_link_libraries(pexolin-bench-routes PRIVATE pexolin_test_support pexolin_bridge pexolin_fake_network_printer)
endif()

# Tickets with pictures over HTTP next to a bare decode; body intake; picture bombs.
find_package(ZLIB REQUIRED)
add_executable(pexolin-bench-pictures ${CMAKE_CURRENT_LIST_DIR}/PictureTickets.cpp)
target_link_libraries(pexolin-bench-pictures PRIVATE pexolin_test_support pexolin_bridge PkgConfig::SPNG ZLIB::ZLIB)

# Ten tills to one slow printer, and the end of a picture ticket through a small buffer.
add_executable(pexolin-bench-shared-printer ${CMAKE_CURRENT_LIST_DIR}/SharedPrinterBench.cpp)
target_link_libraries(pexolin-bench-shared-printer PRIVATE pexolin_test_support pexolin_bridge ZLIB::ZLIB)
