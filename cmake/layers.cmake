# One static library per top-level directory of the tree, and one test binary per layer made of
# the directory's *_test.cpp files. Sources are found by glob so that adding a file needs no
# CMake edit; a layer without sources yet is skipped.
set(MORVA_LAYERS "" CACHE INTERNAL "")
set(MORVA_PYTHON_LAYERS "" CACHE INTERNAL "")

# Headers that most translation units parse, precompiled once per target (their parse was about
# half of a test object's compile time). Only headers from outside the tree: a change of ours never
# invalidates a precompiled header.
set(MORVA_PCH_COMMON
  "$<$<COMPILE_LANGUAGE:CXX>:<algorithm$<ANGLE-R>>"
  "$<$<COMPILE_LANGUAGE:CXX>:<map$<ANGLE-R>>"
  "$<$<COMPILE_LANGUAGE:CXX>:<memory$<ANGLE-R>>"
  "$<$<COMPILE_LANGUAGE:CXX>:<optional$<ANGLE-R>>"
  "$<$<COMPILE_LANGUAGE:CXX>:<string$<ANGLE-R>>"
  "$<$<COMPILE_LANGUAGE:CXX>:<string_view$<ANGLE-R>>"
  "$<$<COMPILE_LANGUAGE:CXX>:<vector$<ANGLE-R>>"
  "$<$<COMPILE_LANGUAGE:CXX>:<fmt/format.h$<ANGLE-R>>")
set(MORVA_PCH_TESTS
  "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
  "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>")

# One precompiled header for all the layers and one for all the test binaries, made by the first
# target of each kind and reused by the others (gcc checks that it fits, and parses the headers
# where it does not): a sanitizer build's is over 100 MB, once per target before.
function(morva_precompiled_headers target kind)
  get_property(owner GLOBAL PROPERTY ${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY ${kind} ${target})
  endif()
endfunction()

# The tree's paths for the test binaries (base/test_paths.hpp), in one small file of the build tree.
set(MORVA_TEST_PATHS ${CMAKE_BINARY_DIR}/morva_test_paths.cpp)
file(CONFIGURE OUTPUT ${MORVA_TEST_PATHS} CONTENT [=[
#include "base/test_paths.hpp"
const char* const morva::test::SOURCE_DIR = "@CMAKE_SOURCE_DIR@";
const char* const morva::test::BINARY_DIR = "@CMAKE_BINARY_DIR@";
]=] @ONLY)
# Compiled alone: the absolute paths it holds would make a whole batch a cache miss in another clone.
set_source_files_properties(${MORVA_TEST_PATHS} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# Every test binary's bound on each of its tests (base/test_watchdog.hpp): a test that hangs (a
# join in a destructor, a runtime's end) is named and fails well within ctest's 900 s a binary,
# instead of holding the suite until then.
set(MORVA_TEST_WATCHDOG ${CMAKE_BINARY_DIR}/morva_test_watchdog.cpp)
file(CONFIGURE OUTPUT ${MORVA_TEST_WATCHDOG} CONTENT [=[
#include "base/test_watchdog.hpp"
namespace {
const bool WATCHED = morva::test::install_test_watchdog(std::chrono::minutes(10));
}  // namespace
]=])
set_source_files_properties(${MORVA_TEST_WATCHDOG} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# A warning in our own code fails the build when MORVA_WERROR is on; the third-party C sources are
# compiled with -w (cmake/third_party.cmake) and stay out of this.
# gcc (12) at -O2 takes an asio coroutine frame's own operator new and sized delete, once it has
# inlined them, for a mismatched pair (-Wmismatched-new-delete), so that warning stays off in the
# optimised builds.
function(morva_strict_warnings target)
  if(MORVA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-mismatched-new-delete>)
  endif()
endfunction()

# Batches our own target's sources when MORVA_UNITY is on; never used on the third-party libraries,
# whose C sources are not written to share a translation unit.
# In a batch no source is the main file, so gcc takes the file-local types (and lambdas) that an
# Impl or a coroutine frame holds for ones from a header (-Wsubobject-linkage); each source is still
# compiled once.
# The batch files are written by morva_write_batches (below), not by CMake's UNITY_BUILD: CMake
# names the members by absolute path, which makes every batch a cache miss in a clone at another
# path. Ours include them relative to the batch file, so the compiler cache serves a second clone.
function(morva_unity target)
  if(MORVA_UNITY)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    # Written once every source property is set (the top-level file sets some after the layers);
    # a deferred call's arguments are read when it runs, so the name is fixed here.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL morva_write_batches [[${target}]])")
  endif()
endfunction()

# The batches of one target, as CMake's unity build forms them: per language, in source order,
# MORVA_UNITY_BATCH at a time, or by UNITY_GROUP when the target's UNITY_BUILD_MODE is GROUP. A
# source with properties of its own (SKIP_UNITY_BUILD_INCLUSION, compile options, definitions,
# flags or include directories) is compiled alone.
function(morva_write_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(mode ${target} UNITY_BUILD_MODE)
  set(dir ${CMAKE_BINARY_DIR}/unity/${target})
  set(batches "")
  foreach(lang C CXX)
    set(count 0)
    foreach(source IN LISTS sources)
      if(lang STREQUAL "C" AND NOT source MATCHES "\\.c$")
        continue()
      elseif(lang STREQUAL "CXX" AND NOT source MATCHES "\\.cpp$")
        continue()
      endif()
      # A source in several targets' batches (the test paths file) was marked by the first one.
      get_property(batched GLOBAL PROPERTY MORVA_BATCHED_SOURCES)
      set(alone FALSE)
      foreach(prop SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                   INCLUDE_DIRECTORIES)
        get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${prop})
        if(value AND NOT (prop STREQUAL "HEADER_FILE_ONLY" AND source IN_LIST batched))
          set(alone TRUE)
        endif()
      endforeach()
      if(alone)
        continue()
      endif()
      if(mode STREQUAL "GROUP")
        get_source_file_property(batch ${source} TARGET_DIRECTORY ${target} UNITY_GROUP)
        if(NOT batch)
          continue()
        endif()
      else()
        math(EXPR batch "${count} / ${MORVA_UNITY_BATCH}")
        math(EXPR count "${count} + 1")
      endif()
      set(key ${lang}_${batch})
      if(NOT key IN_LIST batches)
        list(APPEND batches ${key})
        set(members_${key} "")
      endif()
      list(APPEND members_${key} ${source})
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
      set_property(GLOBAL APPEND PROPERTY MORVA_BATCHED_SOURCES ${source})
    endforeach()
  endforeach()
  foreach(key IN LISTS batches)
    set(extension cxx)
    if(key MATCHES "^C_")
      set(extension c)
    endif()
    set(file ${dir}/batch_${key}.${extension})
    set(content "/* a batch of ${target}'s sources */\n")
    foreach(member IN LISTS members_${key})
      file(RELATIVE_PATH relative ${dir} ${member})
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    # Rewritten only when its members change, so a re-configure recompiles nothing.
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}")
    target_sources(${target} PRIVATE ${file})
  endforeach()
endfunction()

# FLAT: only the directory's own files (a directory whose subdirectories are layers of their own).
# ALSO: further directories whose own files belong to the same layer.
# ONLY: just these sources of DIR (paths relative to it), and no tests; EXCEPT: all but these.
# EXCLUDE: subdirectories of DIR that are layers of their own.
# PYTHON: the layer calls the CPython API; it goes into the Python modules' library, not libmorva.
# TEST_DEPS: layers only the layer's tests link (a transport's tests open a real store).
# SHARDS: run the test binary as that many ctest entries, each a gtest shard, so that a long
# layer does not hold up the whole run (its tests must not share files, ports or databases).
# SLOW: the layer's tests start before the quick ones.
function(morva_layer name)
  cmake_parse_arguments(L "FLAT;SLOW;PYTHON" "DIR;SHARDS" "DEPS;ALSO;TEST_DEPS;ONLY;EXCEPT;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${L_DIR})
  if(L_FLAT)
    file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  else()
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  endif()
  foreach(extra IN LISTS L_ALSO)
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${extra}/*.cpp ${CMAKE_SOURCE_DIR}/${extra}/*.c)
    list(APPEND all ${more})
  endforeach()
  set(sources "")
  set(tests "")
  foreach(f IN LISTS all)
    file(RELATIVE_PATH relative ${dir} ${f})
    set(skip FALSE)
    foreach(excluded IN LISTS L_EXCLUDE)
      if(relative MATCHES "^${excluded}/")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip OR (L_ONLY AND NOT relative IN_LIST L_ONLY) OR relative IN_LIST L_EXCEPT)
      continue()
    endif()
    if(f MATCHES "_test\\.cpp$")
      if(NOT L_ONLY)
        list(APPEND tests ${f})
      endif()
    elseif(NOT f MATCHES "/testdata/")
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  morva_precompiled_headers(${name} MORVA_PCH_LAYERS ${MORVA_PCH_COMMON})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>)
  morva_strict_warnings(${name})
  morva_unity(${name})
  set(deps "")
  foreach(d IN LISTS L_DEPS)
    if(TARGET ${d} OR NOT d MATCHES "^(morva_|persist_|mesh_|edge_)")
      list(APPEND deps ${d})
    endif()
  endforeach()
  target_link_libraries(${name} PUBLIC ${deps})
  # What the layer needs from outside the tree's own archives: a binary that takes the layers
  # from libmorva.so links these itself.
  set(externals "")
  foreach(d IN LISTS deps)
    if(TARGET ${d})
      get_property(ours TARGET ${d} PROPERTY MORVA_EXTERNALS SET)
      if(ours)
        get_target_property(inherited ${d} MORVA_EXTERNALS)
        list(APPEND externals ${inherited})
        continue()
      endif()
    endif()
    list(APPEND externals ${d})
  endforeach()
  list(REMOVE_DUPLICATES externals)
  set_target_properties(${name} PROPERTIES MORVA_EXTERNALS "${externals}")
  if(L_PYTHON)
    set(MORVA_PYTHON_LAYERS ${MORVA_PYTHON_LAYERS} ${name} CACHE INTERNAL "")
  else()
    set(MORVA_LAYERS ${MORVA_LAYERS} ${name} CACHE INTERNAL "")
  endif()

  if(MORVA_TESTS AND tests)
    add_executable(${name}_tests ${tests} ${MORVA_TEST_PATHS} ${MORVA_TEST_WATCHDOG})
    # Once every layer is declared: a test may use a layer declared after its own.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL morva_link_layers [[${name}_tests]] ${name} ${L_TEST_DEPS})")
    target_link_libraries(${name}_tests PRIVATE GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_tests PRIVATE -Wall -Wextra)
    morva_strict_warnings(${name}_tests)
    morva_unity(${name}_tests)
    morva_precompiled_headers(${name}_tests MORVA_PCH_TEST_BINARIES ${MORVA_PCH_COMMON} ${MORVA_PCH_TESTS})
    if(NOT L_SHARDS)
      set(L_SHARDS 1)
    endif()
    math(EXPR last "${L_SHARDS} - 1")
    foreach(shard RANGE ${last})
      set(test ${name})
      if(L_SHARDS GREATER 1)
        set(test ${name}_${shard})
      endif()
      add_test(NAME ${test} COMMAND ${name}_tests WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
      # A hung socket or namespace test fails the run instead of stalling it.
      set_tests_properties(${test} PROPERTIES TIMEOUT 900)
      if(L_SLOW)
        set_tests_properties(${test} PROPERTIES COST 100)
      endif()
      if(L_SHARDS GREATER 1)
        set_tests_properties(${test} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${L_SHARDS};GTEST_SHARD_INDEX=${shard}")
      endif()
    endforeach()
  endif()
endfunction()

# A binary of the tree's own (a test, an example) takes the layers from libmorva.so: a sanitizer
# build's layers are most of a gigabyte, which a static copy in each of some thirty binaries
# multiplied into a build tree too large for a CI machine's disk. The layers' archives are never
# linked beside the library (a second copy of their process-wide state); only what they need from
# outside it, and their headers' usage requirements. A Python layer is not in libmorva.so: its
# archive is linked by file, as for the modules' library.
function(morva_link_layers target)
  set(externals "")
  set(python FALSE)
  foreach(layer IN LISTS ARGN)
    get_target_property(inherited ${layer} MORVA_EXTERNALS)
    if(inherited)
      list(APPEND externals ${inherited})
    endif()
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${layer},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${layer},INTERFACE_COMPILE_DEFINITIONS>)
    if(layer IN_LIST MORVA_PYTHON_LAYERS)
      set(python TRUE)
    endif()
  endforeach()
  if(python)
    foreach(layer IN LISTS MORVA_PYTHON_LAYERS)
      target_link_libraries(${target} PRIVATE $<TARGET_FILE:${layer}>)
      add_dependencies(${target} ${layer})
    endforeach()
  endif()
  list(REMOVE_DUPLICATES externals)
  target_link_libraries(${target} PRIVATE morva ${externals})
endfunction()

# libmorva.so holds every layer that needs no interpreter: a host in another language links it
# alone, without the Python library (nothing is left undefined). The Python layers make one more
# library over it, libmorva_python.so, whose two names are the modules: both modules are that one
# file, so they share its process-wide state (the engine slot, the logging bridge); the edge slot
# and everything below live in libmorva.so.
function(morva_shared_library)
  file(WRITE ${CMAKE_BINARY_DIR}/morva_empty.cpp "// libmorva is made of its layers\n")
  add_library(morva SHARED ${CMAKE_BINARY_DIR}/morva_empty.cpp)
  target_link_libraries(morva PRIVATE -Wl,--whole-archive ${MORVA_LAYERS} -Wl,--no-whole-archive)
  morva_strict_warnings(morva)
  foreach(l IN LISTS MORVA_LAYERS)
    target_link_libraries(morva PRIVATE $<TARGET_PROPERTY:${l},INTERFACE_LINK_LIBRARIES>)
  endforeach()
  # A call between the library's own functions is bound at link time, not looked up when the
  # library is loaded (thousands of lookups through every loaded library at each import);
  # data keeps its one process-wide copy.
  target_link_options(morva PRIVATE "LINKER:--no-undefined" "LINKER:-Bsymbolic-functions")
  if(MORVA_TESTS)
    add_test(NAME morva_core_without_python
             COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:morva> -P ${CMAKE_SOURCE_DIR}/cmake/check_python_free.cmake)
  endif()

  # The Python layers' archives by file, not by target: their dependencies (the layers below, in
  # libmorva.so) must not be linked a second time. No --no-undefined: the CPython API is resolved
  # from the interpreter that loads the module (the Python library is never linked).
  # tests/python/test_library.py checks that nothing but interpreter symbols is left undefined.
  add_library(morva_modules SHARED ${CMAKE_BINARY_DIR}/morva_empty.cpp)
  set(archives "")
  foreach(l IN LISTS MORVA_PYTHON_LAYERS)
    list(APPEND archives $<TARGET_FILE:${l}>)
    add_dependencies(morva_modules ${l})
  endforeach()
  target_link_libraries(morva_modules PRIVATE morva -Wl,--whole-archive ${archives} -Wl,--no-whole-archive)
  target_link_options(morva_modules PRIVATE "LINKER:-Bsymbolic-functions")  # as libmorva.so above
  # In the wheel the two libraries sit side by side in morva.libs/.
  set_target_properties(morva_modules PROPERTIES OUTPUT_NAME morva_python BUILD_RPATH "$ORIGIN"
                                                 INSTALL_RPATH "$ORIGIN")
  morva_strict_warnings(morva_modules)
  set(pydir ${CMAKE_BINARY_DIR}/python)
  add_custom_command(TARGET morva_modules POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pydir}
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:morva_modules> ${pydir}/morva_persist.abi3.so
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:morva_modules> ${pydir}/morva_edge.abi3.so)
  # The type stubs and the py.typed marker beside the modules, so that a type checker pointed at
  # this directory finds them; copied again whenever a stub changes.
  set(stubs ${CMAKE_SOURCE_DIR}/persist/ffi/morva_persist.pyi ${CMAKE_SOURCE_DIR}/edge/ffi/morva_edge.pyi)
  add_custom_command(OUTPUT ${pydir}/morva_persist.pyi ${pydir}/morva_edge.pyi ${pydir}/py.typed
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pydir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${stubs} ${pydir}
    COMMAND ${CMAKE_COMMAND} -E touch ${pydir}/py.typed
    DEPENDS ${stubs})
  add_custom_target(morva_stubs DEPENDS ${pydir}/morva_persist.pyi ${pydir}/morva_edge.pyi ${pydir}/py.typed)
  add_dependencies(morva_modules morva_stubs)

  # The wheel's module files (scripts/lib/wheel_backend.py; tests/python/test_wheel.py installs a
  # wheel of the test build). A wheel holds no symlinks, so each
  # module is an empty object that needs libmorva_python.so, shipped with libmorva.so in
  # morva.libs/: the interpreter finds the module's init function through that dependency, and
  # both modules load the one library.
  foreach(module morva_persist morva_edge)
    add_library(${module}_wheel_module MODULE ${CMAKE_BINARY_DIR}/morva_empty.cpp)
    set_target_properties(${module}_wheel_module PROPERTIES
      OUTPUT_NAME ${module} PREFIX "" SUFFIX ".abi3.so" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wheel
      BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/morva.libs")
    target_link_options(${module}_wheel_module PRIVATE "LINKER:--no-as-needed")
    target_link_libraries(${module}_wheel_module PRIVATE morva_modules)
    morva_strict_warnings(${module}_wheel_module)
  endforeach()
endfunction()
