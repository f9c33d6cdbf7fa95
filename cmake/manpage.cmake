# Writes OUT, the man page of PROGRAM, from what the program prints for HELP_ARG, so that the
# page lists exactly the options its parser takes. NAME is the page's name, SUMMARY its one line.
execute_process(COMMAND ${PROGRAM} ${HELP_ARG} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${HELP_ARG} exited with ${status}")
endif()
set(help "${out}${err}")
# roff: a backslash is \e, and a line may not start with a control character.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "\n    \t" "\n        " help "${help}")
string(REPLACE "\t" "        " help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(TOUPPER ${NAME} upper)
file(WRITE ${OUT} ".TH ${upper} 1 \"\" \"vantrel ${VERSION}\" \"User Commands\"
.SH NAME
${NAME} \\- ${SUMMARY}
.SH DESCRIPTION
The text below is what
.B ${NAME} ${HELP_ARG}
prints.
Every program also takes
.B -version
and prints its version and the commit it was built from.
.PP
.nf
${help}.fi
.SH SEE ALSO
${SEE_ALSO}
.PP
The guide is in /usr/share/doc/vantrel/README.md (under the installation prefix).
")
