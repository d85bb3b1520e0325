target_sources(vantorel_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sftp_ops.cpp)
