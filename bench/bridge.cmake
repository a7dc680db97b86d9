add_executable(pexolin-bench-decoding ${CMAKE_CURRENT_LIST_DIR}/RequestDecodingBench.cpp)
target_link_libraries(pexolin-bench-decoding PRIVATE pexolin_test_support pexolin_json benchmark::benchmark)

add_executable(pexolin-bench-image-path ${CMAKE_CURRENT_LIST_DIR}/ImagePathBench.cpp)
find_package(ZLIB REQUIRED)
target_link_libraries(pexolin-bench-image-path PRIVATE pexolin_test_support pexolin_bridge ZLIB::ZLIB benchmark::benchmark)
