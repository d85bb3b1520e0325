target_sources(vantorel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/known_hosts.cpp
)
