# connect_nats and publish_scan_result: the service's use of the NATS client.
add_library(qmt_publishing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nats_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publisher.cpp)
target_link_libraries(qmt_publishing PUBLIC qmt_nats qmt_base qmt_ipc_format qmt_asio)
