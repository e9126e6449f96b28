# Compiles the published meta-schemas of the JSON Schema drafts the validator supports into
# morva_base, so a "$ref" to a draft's own meta-schema resolves without fetching anything.
# Included from the root CMakeLists.txt, so the generating command lives in the target's scope.
file(GLOB MORVA_META_SCHEMAS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.json)
set(MORVA_EMBEDDED_META_SCHEMAS ${CMAKE_BINARY_DIR}/base/json/embedded_meta_schemas.cpp)
add_custom_command(
  OUTPUT ${MORVA_EMBEDDED_META_SCHEMAS}
  COMMAND ${CMAKE_COMMAND} -DSCHEMAS_DIR=${CMAKE_CURRENT_LIST_DIR} -DOUTPUT=${MORVA_EMBEDDED_META_SCHEMAS}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_meta_schemas.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/embed_meta_schemas.cmake ${MORVA_META_SCHEMAS}
  COMMENT "Embedding the JSON Schema meta-schemas"
  VERBATIM)
target_sources(morva_base PRIVATE ${MORVA_EMBEDDED_META_SCHEMAS})
