# The C++ side of the publishing comparison with amqplib (bench/compare/).
if(TARGET async_amqp)
    add_executable(async_amqp_publish_compare ${CMAKE_CURRENT_LIST_DIR}/compare/publish.cpp)
    target_link_libraries(async_amqp_publish_compare PRIVATE async_amqp PkgConfig::RABBITMQ)
endif()
