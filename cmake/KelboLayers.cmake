# The layers of the application and of the engine, each bottom to top. Code may use its own
# layer and those below it, never one above: a screen reaching up into the set-up that registers
# it is how every library of the application once ended up in one link cycle. The layer of a
# file is the folder it sits in (below); kelbo/main.cpp is the entry, above everything of the
# application. The two tables are apart: the application may use the engine's base, and
# neither table ranks the other's folders.
#
# Two checks share each table. kelbo_check_layers(), at the end of the configure step, walks the
# libraries' link graph: an arrow up or a cycle fails the configure. The include check
# (cmake -P cmake/KelboLayers.cmake, run by ctest as KelboLayers.Includes for the application and
# KelboEngineLayers.Includes for the engine) reads every source of its tree: an #include of a
# header from a higher layer fails it, which also catches reaching up for a header-only type or
# template that no link dependency would show.
set(KELBO_LAYERS toolkit core domain data presentation app)
set(KELBO_LAYER_OF_kelbo/toolkit toolkit)
set(KELBO_LAYER_OF_kelbo/l10n toolkit)
set(KELBO_LAYER_OF_kelbo/core core)
set(KELBO_LAYER_OF_kelbo/tunnel_client core)  # the app's client of the daemon's socket
set(KELBO_LAYER_OF_kelbo/domain domain)
set(KELBO_LAYER_OF_kelbo/data data)
set(KELBO_LAYER_OF_kelbo/presentation presentation)
set(KELBO_LAYER_OF_kelbo/app app)

# The engine (kelbo-engine/): the base every part uses; the formats it reads and writes; the
# parts that keep one concern each; the ways out to the service and the nodes; the engine's
# core; the daemon's command on top.
set(KELBO_ENGINE_LAYERS base formats parts links engine daemon)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/base base)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/logx base)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/lockfile formats)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/contract formats)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/kit formats)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/catalog parts)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/identity parts)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/telemetry parts)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/wireguard parts)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/hub links)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/wg links)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/ladder links)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/core engine)
set(KELBO_ENGINE_LAYER_OF_kelbo-engine/cmd daemon)

# The rank in `table` (KELBO for the application, KELBO_ENGINE for the engine) of the layer that
# `rel` (a path relative to the project's root) belongs to, or -1 when it is outside that
# table's layers (the other tree, the tools, the generated code).
function(kelbo_layer_rank table rel out)
  if(table STREQUAL "KELBO" AND rel STREQUAL "kelbo/main.cpp")
    list(LENGTH KELBO_LAYERS _rank)
    set(${out} ${_rank} PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "^((kelbo|kelbo-engine)/)?[^/]+" _top "${rel}")
  set(_rank -1)
  if(DEFINED ${table}_LAYER_OF_${_top})
    list(FIND ${table}_LAYERS "${${table}_LAYER_OF_${_top}}" _rank)
  endif()
  set(${out} ${_rank} PARENT_SCOPE)
endfunction()

# Tests, their fixtures and doubles, and fuzz targets sit outside the libraries and may use any
# layer.
function(kelbo_is_test_source rel out)
  if(rel MATCHES "(_test\\.cpp|_test_fixture\\.h|_test_support\\.h)$"
     OR rel MATCHES "(^|/)(testing|fuzz)/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The link graph of the libraries named in the global property `libs` (KELBO_APP_LIBS: every
# static library defined under kelbo/; KELBO_ENGINE_LIBS: every one under kelbo-engine/), ranked
# by `table`.
function(kelbo_check_layers table libs)
  get_property(_libs GLOBAL PROPERTY ${libs})
  set(_errors "")
  foreach(_lib IN LISTS _libs)
    get_target_property(_dir ${_lib} SOURCE_DIR)
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_dir}")
    kelbo_layer_rank(${table} "${_rel}" _rank)
    set(KELBO_RANK_${_lib} ${_rank})
    set(KELBO_DIR_${_lib} "${_rel}")
  endforeach()
  foreach(_lib IN LISTS _libs)
    get_target_property(_deps ${_lib} LINK_LIBRARIES)
    set(_edges "")
    foreach(_dep IN LISTS _deps)
      if(NOT _dep IN_LIST _libs)
        continue()
      endif()
      list(APPEND _edges ${_dep})
      if(KELBO_RANK_${_dep} GREATER KELBO_RANK_${_lib})
        string(APPEND _errors
          "  ${_lib} (${KELBO_DIR_${_lib}}) links ${_dep} (${KELBO_DIR_${_dep}}), a higher layer\n")
      endif()
    endforeach()
    set(KELBO_EDGES_${_lib} ${_edges})
  endforeach()

  # Cycles within a layer: a depth-first walk with an explicit stack (CMake has no recursion
  # limit worth trusting). 1 = on the current path, 2 = done.
  foreach(_start IN LISTS _libs)
    if(DEFINED KELBO_MARK_${_start})
      continue()
    endif()
    set(_stack ${_start})
    set(KELBO_MARK_${_start} 1)
    set(KELBO_NEXT_${_start} 0)
    while(_stack)
      list(GET _stack -1 _top)
      list(LENGTH KELBO_EDGES_${_top} _n)
      if(KELBO_NEXT_${_top} LESS _n)
        list(GET KELBO_EDGES_${_top} ${KELBO_NEXT_${_top}} _child)
        math(EXPR KELBO_NEXT_${_top} "${KELBO_NEXT_${_top}} + 1")
        if(NOT DEFINED KELBO_MARK_${_child})
          set(KELBO_MARK_${_child} 1)
          set(KELBO_NEXT_${_child} 0)
          list(APPEND _stack ${_child})
        elseif(KELBO_MARK_${_child} EQUAL 1)
          list(FIND _stack ${_child} _at)
          list(SUBLIST _stack ${_at} -1 _cycle)
          list(JOIN _cycle " -> " _shown)
          string(APPEND _errors "  link cycle: ${_shown} -> ${_child}\n")
        endif()
      else()
        set(KELBO_MARK_${_top} 2)
        list(POP_BACK _stack)
      endif()
    endwhile()
  endforeach()

  if(_errors)
    message(FATAL_ERROR "The layers of ${table}_LAYERS (cmake/KelboLayers.cmake) are broken:\n"
                        "${_errors}Move the shared code down a layer instead.")
  endif()
endfunction()

# The include check, in script mode:
#   cmake -DKELBO_SOURCE_DIR=<root> [-DKELBO_LAYER_TABLE=KELBO_ENGINE] -P cmake/KelboLayers.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(_root "${KELBO_SOURCE_DIR}")
  if(KELBO_LAYER_TABLE STREQUAL "KELBO_ENGINE")
    set(_table KELBO_ENGINE)
    file(GLOB_RECURSE _files RELATIVE "${_root}" "${_root}/kelbo-engine/*.h"
         "${_root}/kelbo-engine/*.cpp")
  else()
    set(_table KELBO)
    file(GLOB_RECURSE _files RELATIVE "${_root}" "${_root}/kelbo/*.h" "${_root}/kelbo/*.cpp")
  endif()
  list(SORT _files)
  set(_errors "")
  set(_count 0)
  foreach(_rel IN LISTS _files)
    kelbo_is_test_source("${_rel}" _is_test)
    kelbo_layer_rank(${_table} "${_rel}" _rank)
    if(_is_test OR _rank LESS 0)
      continue()
    endif()
    math(EXPR _count "${_count} + 1")
    file(STRINGS "${_root}/${_rel}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(_line IN LISTS _includes)
      string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]+)[\">].*$" "\\1" _target "${_line}")
      kelbo_layer_rank(${_table} "${_target}" _to)
      if(_to GREATER _rank)
        string(APPEND _errors "  ${_rel} includes ${_target}, a higher layer\n")
      endif()
    endforeach()
  endforeach()
  if(_count EQUAL 0)
    message(FATAL_ERROR "no sources of ${_table}_LAYERS found under ${_root}")
  endif()
  if(_errors)
    message(FATAL_ERROR "Includes that reach up a layer (order: ${${_table}_LAYERS}):\n${_errors}")
  endif()
  message(STATUS "${_count} sources keep to their layers")
endif()
