add_executable(pexolin-bench-ticket ${CMAKE_CURRENT_LIST_DIR}/TicketBench.cpp)
target_link_libraries(pexolin-bench-ticket PRIVATE pexolin_test_support pexolin_ticket benchmark::benchmark)
