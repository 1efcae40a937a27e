# relaypoll_plugin: the peak memory of fetching one large alert.
if(TARGET relaypoll_plugin AND TARGET veltrona_test_support)
    add_executable(relaypoll_alert_memory ${CMAKE_CURRENT_LIST_DIR}/relaypoll_alert_memory.cpp)
    target_link_libraries(relaypoll_alert_memory PRIVATE veltrona_host veltrona_alerts veltrona_test_support)
    add_dependencies(relaypoll_alert_memory relaypoll_plugin)
    if(TARGET vms_host_tests)
        # The README's command for it is run by the host's tests.
        add_dependencies(vms_host_tests relaypoll_alert_memory)
    endif()
endif()
