# cmake -DGROFF=groff -DPAGE=man/TOOL.1 -DOUT=doc/TOOL.txt -P man_to_text.cmake:
# a manual page as the plain text Windows users read (no man there): ASCII,
# 78 columns, no hyphenation, no overstriking, CR LF line ends.
execute_process(
  COMMAND ${GROFF} -man -Tascii -rLL=78n -rHY=0 -P-cbou ${PAGE}
  OUTPUT_VARIABLE text
  RESULT_VARIABLE result
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR text STREQUAL "")
  message(FATAL_ERROR "cannot render ${PAGE}: ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
