# corvane_rmcp_decode: the SDR records, sensor readings and event-log entries
# decoded from IPMI bytes (pure functions), and the walks that fetch them
# through an rmcp::Requester, with their per-target caches.
corvane_module(rmcp_decode
  SOURCES sdr.cpp sdr_repository.cpp sensor.cpp sensor_events.cpp sensor_reader.cpp sel.cpp
          sel_reader.cpp
  TESTS sdr_test.cpp sdr_repository_test.cpp sensor_test.cpp sel_test.cpp sel_reader_test.cpp
        sensor_reader_test.cpp
  PUBLIC corvane_util corvane_bmc
  TEST_DEPS corvane_rmcp_capture corvane_metrics corvane_testing)

# A BMC made of captured bytes and the parity check against ipmitool's
# printouts, for the tests, the end-to-end check, the fuzz target and the
# benchmark; not linked into corvane.
add_library(corvane_rmcp_capture STATIC sdr_capture.cpp sdr_parity.cpp)
target_link_libraries(corvane_rmcp_capture PUBLIC corvane_rmcp_decode PRIVATE corvane_ipmi)
