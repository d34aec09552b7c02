# Generates the simple case folding and White_Space tables from the Unicode
# Character Database, so trimming and case-insensitive comparison behave the
# same in every build (no dependence on the C runtime or ICU).
#
# Inputs (cmake -D): CASEFOLDING, PROPLIST, OUTPUT.

file(STRINGS "${CASEFOLDING}" fold_lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
set(fold_body "")
set(fold_count 0)
foreach(line IN LISTS fold_lines)
  string(REGEX MATCH "^([0-9A-F]+); [CS]; ([0-9A-F]+);" _ "${line}")
  string(APPEND fold_body "    {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
  math(EXPR fold_count "${fold_count} + 1")
endforeach()

file(STRINGS "${PROPLIST}" ws_lines REGEX "^[0-9A-F.]+ +; White_Space ")
set(ws_body "")
foreach(line IN LISTS ws_lines)
  if(line MATCHES "^([0-9A-F]+)\\.\\.([0-9A-F]+) ")
    string(APPEND ws_body "    {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
  elseif(line MATCHES "^([0-9A-F]+) ")
    string(APPEND ws_body "    {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_1}},\n")
  endif()
endforeach()

if(fold_count LESS 1000 OR ws_body STREQUAL "")
  message(FATAL_ERROR "Unicode data files look wrong: ${CASEFOLDING} ${PROPLIST}")
endif()

file(WRITE "${OUTPUT}.tmp"
"// Generated from the Unicode Character Database; do not edit.\n"
"// CaseFolding.txt (statuses C and S), sorted by code point.\n"
"static constexpr CodePointPair kSimpleFold[] = {\n${fold_body}};\n"
"// PropList.txt, White_Space ranges.\n"
"static constexpr CodePointPair kWhiteSpace[] = {\n${ws_body}};\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
