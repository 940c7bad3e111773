# Downloads: records, items, jobs, files, the in-progress manager and the resource downloader,
# compiled into wnet_core.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/download_url_parameters.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_interrupt_reasons.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_create_info.cc
  ${CMAKE_CURRENT_LIST_DIR}/response_validators.cc
  ${CMAKE_CURRENT_LIST_DIR}/wnet_download_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_response_handler.cc
  ${CMAKE_CURRENT_LIST_DIR}/resource_downloader.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_entry_conversions.cc
)
# The item, its jobs, the download file and the stream input.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/download_item_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_item_impl_interrupt.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_job.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_destination_base.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_file_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_slices.cc
  ${CMAKE_CURRENT_LIST_DIR}/input_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/partial_file.cc
)
# Parallel ranged requests, the stream-mode destination and what both destinations share.
target_sources(wnet_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/parallel_download_job.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_worker.cc
  ${CMAKE_CURRENT_LIST_DIR}/download_stream_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/destination_support.cc
)
