# SPDX-License-Identifier: ISC
# For the system tests: velk whose wait fails every time, beside the unit
# tests in every build that has velk (the 32-bit one too). A dynamic velk
# takes the failing wait by preloading; a static one cannot, so it is
# linked once more with the failing wait in place of libc's.
set(FAILWAIT_DIR ${CMAKE_BINARY_DIR}/tests/unit)
add_library(velk-failwait MODULE ${PROJECT_SOURCE_DIR}/tests/unit/failwait.cpp)
set_target_properties(velk-failwait PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${FAILWAIT_DIR})
if(VELK_STATIC)
  add_executable(velk-waitfails ${PROJECT_SOURCE_DIR}/daemon/main.cpp
    ${PROJECT_SOURCE_DIR}/daemon/device.cpp ${PROJECT_SOURCE_DIR}/tests/unit/failwait.cpp)
  target_link_libraries(velk-waitfails PRIVATE velkcore)
  target_compile_options(velk-waitfails PRIVATE -fno-exceptions -fno-rtti -fPIE)
  target_link_options(velk-waitfails PRIVATE -static-pie)
  set_target_properties(velk-waitfails PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${FAILWAIT_DIR})
endif()
