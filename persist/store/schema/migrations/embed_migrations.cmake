# Script mode (cmake -P): writes OUTPUT, a C++ source defining the two embedded migration lists
# from SCRIPTS_DIR/sqlite/*.sql and SCRIPTS_DIR/postgres/*.sql, sorted by file name.
set(delimiter "morva_sql")
set(code "// Generated from persist/store/schema/migrations by embed_migrations.cmake; do not edit.\n")
string(APPEND code "#include \"persist/store/schema/embedded_migrations.hpp\"\n\n")
string(APPEND code "namespace morva::persist::store {\nnamespace {\n\n")

foreach(backend sqlite postgres)
  file(GLOB scripts ${SCRIPTS_DIR}/${backend}/*.sql)
  list(SORT scripts)
  string(APPEND code "constexpr EmbeddedMigration ${backend}_scripts[] = {\n")
  foreach(script IN LISTS scripts)
    get_filename_component(stem ${script} NAME_WE)
    file(READ ${script} text)
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${script} contains the raw-string delimiter")
    endif()
    string(APPEND code "    {\"${stem}\", R\"${delimiter}(${text})${delimiter}\"},\n")
  endforeach()
  string(APPEND code "};\n\n")
endforeach()

string(APPEND code "}  // namespace\n\n")
string(APPEND code "std::span<const EmbeddedMigration> sqlite_embedded_migrations() { return sqlite_scripts; }\n")
string(APPEND code "std::span<const EmbeddedMigration> postgres_embedded_migrations() { return postgres_scripts; }\n\n")
string(APPEND code "}  // namespace morva::persist::store\n")

file(WRITE ${OUTPUT} "${code}")
