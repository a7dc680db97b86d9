# The soak run's roles (bench/soak.sh): loopback printers that check every
# ticket byte for byte, the load clients and a resource monitor.
find_package(ZLIB REQUIRED)
add_executable(pexolin-soak ${CMAKE_CURRENT_LIST_DIR}/Soak.cpp)
target_link_libraries(pexolin-soak PRIVATE pexolin_test_support pexolin_bridge ZLIB::ZLIB)
