# Writes loc_tables.cpp: every loc/<code>.tsv as a raw string literal, so the
# tables stay plain data files and nothing is read from disk at run time.
function(quorbel_embed_loc_tables output)
  file(GLOB tables RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/loc ${CMAKE_CURRENT_SOURCE_DIR}/loc/*.tsv)
  list(SORT tables)
  set(body "")
  foreach(table IN LISTS tables)
    string(REGEX REPLACE "\\.tsv$" "" code ${table})
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/loc/${table} content)
    string(APPEND body "      {\"${code}\", R\"quorbeltable(${content})quorbeltable\"},\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_CURRENT_SOURCE_DIR}/loc/${table})
  endforeach()
  file(WRITE ${output}.new
"// Generated from desktop/services/loc/*.tsv; edit those files instead.
#include \"desktop/services/loc_tables.h\"

namespace quorbel {

const std::vector<LocTableSource>& locTableSources() {
  static const std::vector<LocTableSource> sources = {
${body}  };
  return sources;
}

}  // namespace quorbel
")
  # Copied only when changed, so a configure run rebuilds nothing needlessly.
  configure_file(${output}.new ${output} COPYONLY)
endfunction()
