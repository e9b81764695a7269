# The transfer queue and its jobs (local, SFTP, S3), part of vashel_transfer.
target_sources(vashel_transfer PRIVATE
  transfer_queue.cpp
  transfer_job.cpp
  transfer_job_s3.cpp
  transfer_job_sftp.cpp)
target_link_libraries(vashel_transfer PUBLIC vashel_config vashel_s3)

vashel_test(vashel_transfer_queue_test LABEL unit
  SOURCES transfer_queue_test.cpp transfer_job_test.cpp
  LIBS vashel_transfer vashel_test_support)

vashel_test(vashel_transfer_s3_integration_test LABEL integration
  SOURCES transfer_job_s3_integration_test.cpp
  LIBS vashel_transfer vashel_test_support
  TIMEOUT 600)

vashel_test(vashel_transfer_sftp_integration_test LABEL integration
  SOURCES transfer_job_sftp_integration_test.cpp
  LIBS vashel_transfer vashel_test_support
  TIMEOUT 600)
