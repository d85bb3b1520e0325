target_sources(vantorel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/local_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
)
