# The page's compiled grants, beside the rest of the application's configuration.
target_sources(vantorel_desktop_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/lib/grants.cpp)
target_link_libraries(vantorel_desktop_lib PUBLIC vantorel_components)
