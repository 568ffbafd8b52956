# Writes the message-compiler source (OUTPUT) for the Windows message table
# from a catalogue source in the form gencat reads (SOURCE,
# platform/windows/keepgen-windows.msg, the Windows texts of what
# platform/keepgen.msg holds for Linux): the "N text" lines of set 1
# (keepgen's reports) become messages with the id N, those of set 2
# (keepgen-history's reasons) messages with the id 1000 + N; "$" lines
# (comments, the sets) and any other set are left out.
file(STRINGS "${SOURCE}" lines)
set(text "LanguageNames=(English=0x409:MSG00409)\n")
set(set 1)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\$set ([0-9]+)")
    set(set ${CMAKE_MATCH_1})
  elseif((set EQUAL 1 OR set EQUAL 2) AND line MATCHES "^([0-9]+) (.*)$")
    math(EXPR id "(${set} - 1) * 1000 + ${CMAKE_MATCH_1}")
    string(APPEND text "MessageId=${id}\nLanguage=English\n${CMAKE_MATCH_2}\n.\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${text}")
