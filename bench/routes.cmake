# Drawer and print route latency next to GET /, against a loopback fake network printer.
if(TARGET pexolin_fake_network_printer)
    add_executable(pexolin-bench-routes ${CMAKE_CURRENT_LIST_DIR}/RouteLatency.cpp)
    target_link_libraries(pexolin-bench-routes PRIVATE pexolin_bridge pexolin_fake_network_printer)
endif()
