# Alert reading, number-plate matching and manifest building.
add_executable(veltrona_alerts_bench ${CMAKE_CURRENT_LIST_DIR}/alerts_bench.cpp)
target_link_libraries(veltrona_alerts_bench PRIVATE veltrona_alerts benchmark::benchmark_main)
