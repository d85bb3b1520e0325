target_sources(vantorel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disconnect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminal_output.cpp
)
