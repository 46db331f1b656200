# Writes a program's man page, compressed as Debian installs man pages, from
# what the program itself prints for --help and --version (help2man), so that
# the page never drifts from the help.
#
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=... -DNAME_LINE=... -DOUTPUT=page.1.gz -P ZelkManPage.cmake
#
# Only the first line of --version, the program and its version, goes into the
# page: help2man would append the revision line to the last section, and a
# manual does not change with each commit.
execute_process(
  COMMAND ${PROGRAM} --version
  OUTPUT_VARIABLE version_text
  COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\n.*" "" version_line "${version_text}")
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${NAME_LINE} --version-string=${version_line} --output=${page}
          ${PROGRAM}
  COMMAND_ERROR_IS_FATAL ANY)

# help2man takes a synopsis only from a line that starts with "Usage:"; the
# programs say "usage:", so their usage lines, up to the first blank line of
# the help, are moved here from the description into a SYNOPSIS, kept line by
# line.
file(READ ${page} roff)
set(usage_head ".SH DESCRIPTION\nusage: ")
string(FIND "${roff}" "${usage_head}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${PROGRAM} --help does not start with 'usage: '")
endif()
string(LENGTH "${usage_head}" length)
math(EXPR usage_start "${start} + ${length}")
string(SUBSTRING "${roff}" 0 ${start} before)
string(SUBSTRING "${roff}" ${usage_start} -1 rest)
string(FIND "${rest}" "\n.PP\n" end)
string(SUBSTRING "${rest}" 0 ${end} usage)
string(REPLACE "\n.IP\n" "\n" usage "${usage}")
math(EXPR description_start "${end} + 5")
string(SUBSTRING "${rest}" ${description_start} -1 description)
file(WRITE ${page} "${before}.SH SYNOPSIS\n.nf\n${usage}\n.fi\n.SH DESCRIPTION\n${description}")

# -n: no file name or time stamp inside, so that the same page compresses to
# the same bytes.
execute_process(COMMAND ${GZIP} -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
