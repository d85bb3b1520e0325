target_sources(vantorel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/regular_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_dir.cpp
)
