# Publishing through async_amqp::channels_t with confirms to the test broker.
if(TARGET async_amqp AND TARGET veltrona_test_support)
    add_executable(async_amqp_publish_bench ${CMAKE_CURRENT_LIST_DIR}/async_amqp_publish.cpp)
    target_link_libraries(async_amqp_publish_bench PRIVATE async_amqp veltrona_test_support benchmark::benchmark)
endif()
