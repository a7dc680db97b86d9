pexolin_add_fuzzer(fuzz-request-decoder FuzzRequestDecoder.cpp)
target_link_libraries(fuzz-request-decoder PRIVATE pexolin_json)
