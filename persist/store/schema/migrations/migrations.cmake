# Compiles the SQL scripts of both migration lists into persist_store: a generated source holds
# every script as a raw string literal, byte for byte, since the checksums cover the exact text.
# Included from the root CMakeLists.txt, so the generating command lives in the target's scope.
file(GLOB MORVA_MIGRATION_SCRIPTS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/sqlite/*.sql ${CMAKE_CURRENT_LIST_DIR}/postgres/*.sql)
set(MORVA_EMBEDDED_MIGRATIONS ${CMAKE_BINARY_DIR}/persist/store/schema/embedded_migrations.cpp)
add_custom_command(
  OUTPUT ${MORVA_EMBEDDED_MIGRATIONS}
  COMMAND ${CMAKE_COMMAND} -DSCRIPTS_DIR=${CMAKE_CURRENT_LIST_DIR} -DOUTPUT=${MORVA_EMBEDDED_MIGRATIONS}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_migrations.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/embed_migrations.cmake ${MORVA_MIGRATION_SCRIPTS}
  COMMENT "Embedding the migration scripts"
  VERBATIM)
target_sources(persist_store PRIVATE ${MORVA_EMBEDDED_MIGRATIONS})
