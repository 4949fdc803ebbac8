# Runs the example host against the receiver simulator on 127.0.0.1:
#   cmake -DSIM=... -DHOST=... -DPORT=... [-DEMULATOR=wine] -P run_with_sim.cmake
# Both start together (the library retries the connect until the simulator
# listens); the simulator runs until the time-out ends it, so success is read
# from what the host printed.
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND ${EMULATOR} ${SIM} --port ${PORT} --nmea-interval 200
  COMMAND ${EMULATOR} ${HOST} 127.0.0.1 ${PORT}
  TIMEOUT 15
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
string(REPLACE "\r" "" out "${out}")
foreach(expected "connect: connect success (1000)" "device:  serial SN123456" "connect: disconnect success (1001)"
                 "done: device parameters read")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the example host did not print \"${expected}\"\n--- output:\n${out}\n--- errors:\n${err}")
  endif()
endforeach()
message(STATUS "the example host connected, read the device parameters and disconnected")
