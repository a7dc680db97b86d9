add_executable(pexolin-bench-decoding ${CMAKE_CURRENT_LIST_DIR}/RequestDecodingBench.cpp)
target_link_libraries(pexolin-bench-decoding PRIVATE pexolin_json benchmark::benchmark)
