# Writes the message-compiler source (OUTPUT) for the Windows message table
# from the catalogue source of the Linux build (SOURCE), so that both
# platforms take their error texts from one file: the "N text" lines of set
# 1 (keepgen's reports) become messages with the id N; "$" lines (comments,
# the sets) and the other sets (keepgen-history's, not built here) are left
# out.
file(STRINGS "${SOURCE}" lines)
set(text "LanguageNames=(English=0x409:MSG00409)\n")
set(set 1)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\$set ([0-9]+)")
    set(set ${CMAKE_MATCH_1})
  elseif(set EQUAL 1 AND line MATCHES "^([0-9]+) (.*)$")
    string(APPEND text "MessageId=${CMAKE_MATCH_1}\nLanguage=English\n${CMAKE_MATCH_2}\n.\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${text}")
