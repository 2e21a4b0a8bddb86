# What keeps the build fast enough for a 2-core CI machine.
#
# Most of a unit's compile time goes to instantiating and generating the
# same Asio, Beast, nlohmann and GoogleTest templates again in every unit.
# These measures cut it (figures in bench/README.md):
#  - the product code shares one precompiled header of the heavy libraries,
#    and is compiled in unity batches too;
#  - release builds of the product code carry line tables only (-g1): enough
#    for a backtrace with file and line, at three quarters of the cost of -g;
#  - test programs are unity builds, so the templates they share are
#    instantiated once per batch rather than once per file;
#  - test code is compiled without optimisation (the code under test keeps
#    the build type's flags, it lives in the libraries).

# The heavy third-party headers, precompiled once per target that asks.
set(VANTOREL_PCH_HEADERS
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/thread_pool.hpp>
  <boost/beast/core.hpp>
  <boost/beast/http.hpp>
  <nlohmann/json.hpp>
  <spdlog/spdlog.h>
  <fmt/format.h>
  <expected>
  <string>
  <string_view>
  <vector>
  <map>
  <memory>
  <optional>
  <variant>
  <chrono>
  <functional>)

option(VANTOREL_PCH "Use precompiled headers" ON)
option(VANTOREL_UNITY_TESTS "Build test programs as unity builds" ON)
set(VANTOREL_UNITY_TESTS_BATCH 16 CACHE STRING "Sources per unity unit of a test program")
option(VANTOREL_UNITY_PRODUCT "Build the product libraries as unity builds" ON)
set(VANTOREL_UNITY_PRODUCT_BATCH 32 CACHE STRING "Sources per unity unit of a product library")
set(VANTOREL_RELEASE_DEBUG_FLAGS "-g1" CACHE STRING "Debug-information options of release product code")
set(VANTOREL_TEST_OPT_FLAGS "-O0;-g1" CACHE STRING "Compile options of test code (after the build type's)")

# A unity unit includes each source like a header, which makes GCC warn
# about anonymous-namespace types in coroutine frames.
set(VANTOREL_UNITY_WARNINGS -Wno-subobject-linkage)

# Line tables only in release builds of code that is not test code: the
# product libraries and programs, the aligner and the benchmarks.
function(vantorel_release_debug target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:${VANTOREL_RELEASE_DEBUG_FLAGS}>)
endfunction()

# Settings of a product library: the shared precompiled header (its own copy:
# a header precompiled under other flags would be refused by the compiler),
# unity batches, and line tables only in release builds.
function(vantorel_product_code target)
  if(VANTOREL_PCH)
    target_precompile_headers(${target} PRIVATE ${VANTOREL_PCH_HEADERS})
  endif()
  if(VANTOREL_UNITY_PRODUCT)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTOREL_UNITY_PRODUCT_BATCH})
    target_compile_options(${target} PRIVATE ${VANTOREL_UNITY_WARNINGS})
  endif()
  vantorel_release_debug(${target})
endfunction()

# Settings of a target that holds test code: unoptimised, in unity batches,
# and (for the test support library) the precompiled header with GoogleTest
# added. Test programs take none: a header precompiled for a library (-fPIC)
# is refused by an executable (-fPIE), and a program's one or two unity units
# would not pay for a header of their own.
function(vantorel_test_code target)
  cmake_parse_arguments(ARG "PCH" "BATCH" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${VANTOREL_TEST_OPT_FLAGS})
  if(VANTOREL_UNITY_TESTS)
    if(NOT ARG_BATCH)
      set(ARG_BATCH ${VANTOREL_UNITY_TESTS_BATCH})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
    target_compile_options(${target} PRIVATE ${VANTOREL_UNITY_WARNINGS})
  endif()
  if(VANTOREL_PCH AND ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${VANTOREL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()
