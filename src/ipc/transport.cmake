# The listener, the connections and the channels that join them to the dispatcher.
add_library(qmt_ipc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener.cpp)
target_link_libraries(qmt_ipc PUBLIC qmt_ipc_format qmt_base qmt_asio)
