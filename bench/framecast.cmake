# framecast_plugin: the cost of one packet in the device agent, and the rate of
# packets from the host through the broker to a consumer.
if(TARGET framecast_core AND TARGET veltrona_test_support)
    add_executable(framecast_bench ${CMAKE_CURRENT_LIST_DIR}/framecast_bench.cpp)
    target_link_libraries(framecast_bench PRIVATE
        framecast_core veltrona_host veltrona_test_support benchmark::benchmark)
    target_compile_definitions(framecast_bench PRIVATE FRAMECAST_PLUGIN_PATH="$<TARGET_FILE:framecast_plugin>")
    add_dependencies(framecast_bench framecast_plugin)
endif()
