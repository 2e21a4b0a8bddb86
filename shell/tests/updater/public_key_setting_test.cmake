# The update key build settings, checked as a configure checks them: each
# case runs vantorel_update_key_line in a CMake process of its own (a refused
# key stops that process) and compares the outcome.
#
#   cmake -DMODULE=<public_key.cmake> -DKEY_DIR=<key dir> -DWORK=<scratch dir> -P public_key_setting_test.cmake
cmake_minimum_required(VERSION 3.25)

if(DEFINED CASE_KEY OR DEFINED CASE_FILE)
  include(${MODULE})
  vantorel_update_key_line(line "${CASE_KEY}" "${CASE_FILE}")
  message(STATUS "key line: [${line}]")
  return()
endif()

file(READ ${KEY_DIR}/test.pub pub)
string(REGEX REPLACE "^[^\n]*\n([^\n]*).*$" "\\1" good_line "${pub}")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/crlf.pub "untrusted comment: key\r\n${good_line}\r\n")
file(WRITE ${WORK}/three-lines.pub "${pub}extra\n")
file(WRITE ${WORK}/no-comment.pub "comment: key\n${good_line}\n")
file(WRITE ${WORK}/empty.pub "")
string(SUBSTRING "${good_line}" 0 40 short_line)
string(REPLACE "RW" "RX" wrong_algorithm "${good_line}")

# name | key | key file | expected key line, or "!" and a part of the message
set(cases
  "key line|${good_line}||${good_line}"
  "key line with blanks| ${good_line} ||${good_line}"
  "no key||| "
  "the key file||${KEY_DIR}/test.pub|${good_line}"
  "a key file with CRLF line ends||${WORK}/crlf.pub|${good_line}"
  "the file's text given whole|${pub}||!cuts at its first line end"
  "the file's first line (what CMake keeps of the whole text)|untrusted comment: minisign public key||!VANTOREL_UPDATE_PUBLIC_KEY_FILE"
  "both given|${good_line}|${KEY_DIR}/test.pub|!set only one of"
  "missing key file||${WORK}/none.pub|!no such file"
  "a directory as the key file||${WORK}|!no such file"
  "empty key file||${WORK}/empty.pub|!the file is empty"
  "a file of three lines||${WORK}/three-lines.pub|!not a minisign public key"
  "a file without the comment line||${WORK}/no-comment.pub|!untrusted comment"
  "a cut key line|${short_line}||!not a minisign Ed25519 public key line"
  "another algorithm|${wrong_algorithm}||!not a minisign Ed25519 public key line"
  "a long line (the whole file base64-encoded)|dW50cnVzdGVkIGNvbW1lbnQ6IGtleQpSV1NCVWdqU1gxRzRlcERBVUdhaXJWT0NYVEE3N1NvekZhaEN2Rjh0NDRlUmJNQTVMMGZ4RXZUOAo=||!not a minisign Ed25519 public key line")

set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 name)
  list(GET fields 1 key)
  list(GET fields 2 key_file)
  list(GET fields 3 expected)
  string(STRIP "${expected}" expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMODULE=${MODULE} "-DCASE_KEY=${key}" "-DCASE_FILE=${key_file}"
            -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected MATCHES "^!(.*)$")
    set(part "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "[ \n]+" " " err "${err}")  # CMake wraps its messages
    string(FIND "${err}" "${part}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected a refusal naming \"${part}\", got rc ${rc}: ${out}${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(REGEX MATCH "key line: \\[([^]]*)\\]" seen "${out}")
    if(NOT rc EQUAL 0 OR NOT seen OR NOT CMAKE_MATCH_1 STREQUAL expected)
      message(SEND_ERROR "${name}: expected the key line [${expected}], got rc ${rc}: ${out}${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} key setting case(s) failed")
endif()
