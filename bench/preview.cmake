# POST /preview of the text ticket over HTTP next to GET /, and the drawing alone.
if(TARGET pexolin_preview)
    add_executable(pexolin-bench-preview ${CMAKE_CURRENT_LIST_DIR}/PreviewLatency.cpp)
    target_link_libraries(pexolin-bench-preview PRIVATE pexolin_test_support pexolin_bridge)
endif()
