# relaypoll_plugin: the peak memory of fetching one large alert.
if(TARGET relaypoll_plugin AND TARGET relaypoll_test_support)
    add_executable(relaypoll_alert_memory ${CMAKE_CURRENT_LIST_DIR}/relaypoll_alert_memory.cpp)
    target_link_libraries(relaypoll_alert_memory PRIVATE veltrona_host veltrona_alerts relaypoll_test_support)
    add_dependencies(relaypoll_alert_memory relaypoll_plugin)
endif()
