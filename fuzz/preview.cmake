pexolin_add_fuzzer(fuzz-escpos-preview FuzzEscPosPreview.cpp)
target_link_libraries(fuzz-escpos-preview PRIVATE pexolin_preview)
