# The update public key of a build, checked when CMake configures.
#
#   vantorel_update_key_line(<out> <key> <key_file>)
#
# <key> is the key line of a minisign.pub file; <key_file> names a
# minisign.pub file, read here and never at run time. The whole file cannot
# be given as <key>: CMake keeps a -D value only up to its first line end. At most one may be
# given; both empty sets <out> empty (updates are refused). Anything else
# stops the configure with a message that names the fault.
function(vantorel_update_key_line out key key_file)
  if(NOT key STREQUAL "" AND NOT key_file STREQUAL "")
    message(FATAL_ERROR
      "set only one of VANTOREL_UPDATE_PUBLIC_KEY and VANTOREL_UPDATE_PUBLIC_KEY_FILE")
  endif()
  set(what "VANTOREL_UPDATE_PUBLIC_KEY")
  if(NOT key_file STREQUAL "")
    set(what "VANTOREL_UPDATE_PUBLIC_KEY_FILE (${key_file})")
    if(NOT EXISTS "${key_file}" OR IS_DIRECTORY "${key_file}")
      message(FATAL_ERROR "${what}: no such file")
    endif()
    file(READ "${key_file}" key)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key_file}")
  endif()
  string(STRIP "${key}" key)
  if(key_file STREQUAL "" AND (key MATCHES "\n" OR key MATCHES "^untrusted comment: "))
    message(FATAL_ERROR "${what} holds the text of a minisign.pub file, which CMake cuts at its first line end: "
      "give its key line (RW...), or the file's path as VANTOREL_UPDATE_PUBLIC_KEY_FILE")
  endif()
  if(key STREQUAL "")
    if(NOT key_file STREQUAL "")
      message(FATAL_ERROR "${what}: the file is empty")
    endif()
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  # The file's text: an "untrusted comment: " line, then the key line.
  string(REPLACE "\r" "" key "${key}")
  string(REPLACE "\n" ";" lines "${key}")
  list(LENGTH lines count)
  if(count EQUAL 2)
    list(GET lines 0 comment)
    list(GET lines 1 key)
    if(NOT comment MATCHES "^untrusted comment: ")
      message(FATAL_ERROR "${what}: not a minisign public key (its first line is not an \"untrusted comment: \" line)")
    endif()
  elseif(NOT count EQUAL 1)
    message(FATAL_ERROR "${what}: not a minisign public key (expected the key line, or a minisign.pub file of two lines)")
  endif()
  string(STRIP "${key}" key)
  # base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key: 56 characters from "RW".
  string(LENGTH "${key}" length)
  if(NOT length EQUAL 56 OR NOT key MATCHES "^RW[A-Za-z0-9+/]+$")
    message(FATAL_ERROR "${what}: not a minisign Ed25519 public key line (56 base64 characters beginning with RW)")
  endif()
  set(${out} "${key}" PARENT_SCOPE)
endfunction()
