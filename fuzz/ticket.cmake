pexolin_add_fuzzer(fuzz-ticket-text FuzzTicketText.cpp)
target_link_libraries(fuzz-ticket-text PRIVATE pexolin_ticket)

pexolin_add_fuzzer(fuzz-ticket-renderer FuzzTicketRenderer.cpp)
target_include_directories(fuzz-ticket-renderer PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fuzz-ticket-renderer PRIVATE pexolin_ticket)
