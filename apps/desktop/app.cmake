# Start-up and the executable: the compiled application context with its
# icons, run(), and `vantorel` itself. All of it needs the GTK backend.
if(NOT VANTOREL_GUI)
  return()
endif()

set(_icons ${CMAKE_CURRENT_LIST_DIR}/icons)
add_library(vantorel_startup STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/app_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/embedded_icons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/lib/run.cpp
)
target_include_directories(vantorel_startup PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src/lib)
target_compile_definitions(vantorel_startup PRIVATE
  VANTOREL_CONFIG_DIR="${CMAKE_CURRENT_LIST_DIR}"
  VANTOREL_ICON_RGBA="${_icons}/32x32.rgba"
  VANTOREL_ICON_ICNS="${_icons}/icon.icns")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/lib/embedded_icons.cpp PROPERTIES
  OBJECT_DEPENDS "${_icons}/32x32.rgba;${_icons}/icon.icns")
target_link_libraries(vantorel_startup PUBLIC vantorel_desktop_lib vantorel_platform_gtk)

# Linked into every program that runs the start-up (the app and its start-up tests).
add_library(vantorel_process OBJECT ${CMAKE_CURRENT_LIST_DIR}/src/process_setup.cpp)

add_executable(vantorel ${CMAKE_CURRENT_LIST_DIR}/src/main.cpp $<TARGET_OBJECTS:vantorel_process>)
target_link_libraries(vantorel PRIVATE vantorel_startup)
