pexolin_add_fuzzer(fuzz-ticket-text FuzzTicketText.cpp)
target_link_libraries(fuzz-ticket-text PRIVATE pexolin_test_support pexolin_ticket)

pexolin_add_fuzzer(fuzz-ticket-renderer FuzzTicketRenderer.cpp)
target_link_libraries(fuzz-ticket-renderer PRIVATE pexolin_test_support pexolin_ticket)
