target_sources(vantorel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/exec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer_loop.cpp
)
