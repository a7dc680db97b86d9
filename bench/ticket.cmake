add_executable(pexolin-bench-ticket ${CMAKE_CURRENT_LIST_DIR}/TicketBench.cpp)
target_include_directories(pexolin-bench-ticket PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(pexolin-bench-ticket PRIVATE pexolin_ticket benchmark::benchmark)
