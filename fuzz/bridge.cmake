pexolin_add_fuzzer(fuzz-request-decoder FuzzRequestDecoder.cpp)
target_link_libraries(fuzz-request-decoder PRIVATE pexolin_test_support pexolin_json)

pexolin_add_fuzzer(fuzz-base64 FuzzBase64.cpp)
target_link_libraries(fuzz-base64 PRIVATE pexolin_test_support pexolin_bridge)

pexolin_add_fuzzer(fuzz-image-source FuzzImageSource.cpp)
target_link_libraries(fuzz-image-source PRIVATE pexolin_test_support pexolin_bridge)
