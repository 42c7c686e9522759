# SPDX-License-Identifier: ISC
# The static velk links nothing beyond libc and libsodium: no NEEDED entry,
# no shared object in the link, and every archive member in the link map
# from libc.a, libsodium.a, libgcc (the compiler's runtime) or velk's own
# library. Members of the first two must be there, so that a map in another
# format cannot pass.
#   cmake -DVELK=path/velk -DMAP=path/velk.map -P linkcheck.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND readelf -d ${VELK} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${VELK} failed")
endif()
if(dyn MATCHES "NEEDED")
  message(FATAL_ERROR "velk needs shared objects:\n${dyn}")
endif()
file(STRINGS ${MAP} lines)
set(seen "")
foreach(line IN LISTS lines)
  if(line MATCHES "^LOAD .*\\.so")
    message(FATAL_ERROR "velk links a shared object: ${line}")
  elseif(line MATCHES "^([^ \t]+\\.a)\\(")
    get_filename_component(archive "${CMAKE_MATCH_1}" NAME)
    if(NOT archive MATCHES "^(libc|libsodium|libgcc|libgcc_eh|libvelkcore)\\.a$")
      message(FATAL_ERROR "velk links ${line}")
    endif()
    list(APPEND seen ${archive})
  endif()
endforeach()
foreach(want libc.a libsodium.a)
  if(NOT want IN_LIST seen)
    message(FATAL_ERROR "${MAP} names no member of ${want}: not the map of a static velk")
  endif()
endforeach()
