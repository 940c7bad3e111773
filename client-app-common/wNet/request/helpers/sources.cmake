# The request engine's self-contained helpers, compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/mime_table.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/http_date.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/file_helpers.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/cookie_list.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/file_stream.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/file_stream_curl.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/cipher_stream_factory.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/form_file_items.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/zip_packing.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/sse_parser.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/download_file.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/user_agent.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/maker_service_host.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/session_key_provider.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/request/helpers/gzip_decode.cc
)
