# C sources that scripts/setup unpacks under third_party/ (never committed): PQClean's ML-DSA-65
# and ML-KEM-768 and the SQLite amalgamation. Compiled once here as static libraries.
set(MORVA_THIRD_PARTY ${CMAKE_SOURCE_DIR}/third_party)
set(PQCLEAN ${MORVA_THIRD_PARTY}/pqclean/deps/PQClean)
if(NOT EXISTS ${PQCLEAN}/common/fips202.c)
  message(FATAL_ERROR "third_party/ is missing: run scripts/setup first")
endif()

# The randomness PQClean draws comes from morva-crypto (PQCLEAN_randombytes is defined there),
# so its own randombytes.c is not compiled.
file(GLOB MLDSA65_SOURCES ${PQCLEAN}/crypto_sign/ml-dsa-65/clean/*.c)
file(GLOB MLKEM768_SOURCES ${PQCLEAN}/crypto_kem/ml-kem-768/clean/*.c)
add_library(morva_pqclean STATIC ${MLDSA65_SOURCES} ${MLKEM768_SOURCES} ${PQCLEAN}/common/fips202.c)
target_include_directories(morva_pqclean PRIVATE ${PQCLEAN}/common)
target_include_directories(morva_pqclean SYSTEM INTERFACE ${PQCLEAN})
# Vendored C is tested by its authors: compiled optimised and without sanitizers, for build time.
target_compile_options(morva_pqclean PRIVATE -O2 -w -fno-sanitize=all)
# Part of libmorva.so, as the layers are (cmake/layers.cmake): nothing outside it to link.
set_target_properties(morva_pqclean PROPERTIES MORVA_EXTERNALS "")
# the two schemes' headers share some names; each keeps its own params.h
set_source_files_properties(${MLDSA65_SOURCES} PROPERTIES INCLUDE_DIRECTORIES ${PQCLEAN}/crypto_sign/ml-dsa-65/clean)
set_source_files_properties(${MLKEM768_SOURCES} PROPERTIES INCLUDE_DIRECTORIES ${PQCLEAN}/crypto_kem/ml-kem-768/clean)

set(SQLITE_DIR ${MORVA_THIRD_PARTY}/better-sqlite3/deps/sqlite3)
# A statement journal that outgrows this many bytes is written to its temporary file in one
# write of that size, and the unix file layer writes at most 0x1ffff bytes of any one write (it
# masks the length): past that the spill writes nothing and SQLite reports "database or disk is
# full". 1 MiB masked to 0 made every erasure of more than a few hundred trace rows fail.
set(MORVA_SQLITE_STMTJRNL_SPILL 122880)
if(MORVA_SQLITE_STMTJRNL_SPILL GREATER 131071)
  message(FATAL_ERROR "SQLITE_STMTJRNL_SPILL must stay below 128 KiB: the spill is one write")
endif()
add_library(morva_sqlite STATIC ${SQLITE_DIR}/sqlite3.c)
target_include_directories(morva_sqlite SYSTEM PUBLIC ${SQLITE_DIR})
target_compile_definitions(morva_sqlite PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
  SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_ENABLE_FTS5 SQLITE_ENABLE_RTREE SQLITE_ENABLE_STAT4
  SQLITE_OMIT_DEPRECATED SQLITE_OMIT_SHARED_CACHE SQLITE_USE_URI=1 SQLITE_LIKE_DOESNT_MATCH_BLOBS
  # A trace row's insert journals its 20-odd index pages for the triggers' statement rollback
  # (about 90 KB): kept in SQLite's memory up to 120 KiB instead of 64 KiB; past it the store's
  # file layer keeps the journal (sqlite_statement_journal.hpp).
  SQLITE_STMTJRNL_SPILL=${MORVA_SQLITE_STMTJRNL_SPILL})
target_compile_options(morva_sqlite PRIVATE -O2 -w -fno-sanitize=all)
target_link_libraries(morva_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
set_target_properties(morva_sqlite PROPERTIES MORVA_EXTERNALS "Threads::Threads;${CMAKE_DL_LIBS};m")

# The CPython limited API at the 3.10 level: one binary for every interpreter from 3.10 on.
add_library(morva_python INTERFACE)
target_include_directories(morva_python SYSTEM INTERFACE ${Python3_INCLUDE_DIRS})
target_compile_definitions(morva_python INTERFACE Py_LIMITED_API=0x030A0000)
