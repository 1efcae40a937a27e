# Fuzz targets of the alert document reader and the URI parser.
veltrona_add_fuzzer(alert_reader_fuzzer alert_reader_fuzzer.cpp)
target_link_libraries(alert_reader_fuzzer PRIVATE veltrona_alerts)
veltrona_add_fuzzer(uri_fuzzer uri_fuzzer.cpp)
target_link_libraries(uri_fuzzer PRIVATE veltrona_alerts)
# Fuzz target of the category file reader and the device agent manifest.
veltrona_add_fuzzer(category_file_fuzzer category_file_fuzzer.cpp)
target_link_libraries(category_file_fuzzer PRIVATE veltrona_alerts nx_sdk)
