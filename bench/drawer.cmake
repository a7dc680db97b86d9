# Drawer route latency next to GET /, against a loopback fake network printer.
if(TARGET pexolin_fake_network_printer)
    add_executable(pexolin-bench-drawer ${CMAKE_CURRENT_LIST_DIR}/DrawerLoad.cpp)
    target_link_libraries(pexolin-bench-drawer PRIVATE pexolin_bridge pexolin_fake_network_printer)
endif()
