# Fails unless the module's thread-local segment is at most MAX_BYTES. The
# module uses initial-exec thread-locals, so glibc places that segment in its
# static TLS reserve, which every library loaded with dlopen shares.
execute_process(COMMAND readelf -lW ${MODULE} OUTPUT_VARIABLE segments RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${MODULE}")
endif()
set(size 0)
# TLS  Offset  VirtAddr  PhysAddr  FileSiz  MemSiz  Flg  Align
if(segments MATCHES "\n *TLS +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +0x([0-9a-f]+)")
  math(EXPR size "0x${CMAKE_MATCH_1}")
endif()
if(size GREATER MAX_BYTES)
  message(FATAL_ERROR "the module's TLS segment is ${size} bytes, more than ${MAX_BYTES}")
endif()
message(STATUS "TLS segment: ${size} bytes")
