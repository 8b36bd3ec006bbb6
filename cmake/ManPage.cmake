# Writes the man page of the `zrccc` command from its own help, so the two cannot disagree.
# Usage: cmake -DTOOL=path/to/zrccc [-DEMULATOR="program args"] -DOUT=zrccc.1 -DVERSION=x.y.z
#        -P ManPage.cmake
# EMULATOR runs a cross-built TOOL (one command line, its words separated by spaces).
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
function(run_help out_var)
  execute_process(COMMAND ${emulator} ${TOOL} ${ARGN} --help OUTPUT_VARIABLE text ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "${TOOL} ${ARGN} --help failed (${rc}): ${err}")
  endif()
  # roff: backslashes doubled, and a line starting with . or ' would be taken as a request.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "${TOOL}" "zrccc" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

run_help(main)
# The subcommands are the names listed under "Subcommands:" in the main help, up to the
# blank line that ends the list.
string(REGEX MATCH "[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:\n(([^\n]+\n)*)" listing "${main}")
string(REGEX MATCHALL "\n  ([a-z][a-z-]*)" lines "\n${CMAKE_MATCH_1}")
set(subcommands "")
foreach(line ${lines})
  string(STRIP "${line}" name)
  list(APPEND subcommands ${name})
endforeach()
if(NOT subcommands)
  message(FATAL_ERROR "no subcommands found in the help of ${TOOL}:\n${main}")
endif()

set(page ".TH ZRCCC 1 \"\" \"zrccc ${VERSION}\" \"User Commands\"
.SH NAME
zrccc \\- talk to CAN bus devices through a serial-to-CAN converter, or simulate one
.SH SYNOPSIS
.B zrccc
.I subcommand
[\\fIoptions\\fR]
.SH DESCRIPTION
.nf
${main}
.fi
")
foreach(sub ${subcommands})
  run_help(sub_text ${sub})
  string(APPEND page ".SH \"zrccc ${sub}\"\n.nf\n${sub_text}\n.fi\n")
endforeach()
string(APPEND page ".SH ENVIRONMENT
.TP
.B ZRCCC_COM1
The serial device of the converter when no port is given.
.SH \"SEE ALSO\"
The guide docs/tools.md in the source tree.
")
file(WRITE "${OUT}" "${page}")
