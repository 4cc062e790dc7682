# Paths of the build's own files in compile definitions, kept out of the
# compiler cache's keys.
#
# Tests and benches name programs, scenes and shader folders through compile
# definitions (AMBREL_PATH="$<TARGET_FILE:ambrel>", AMBREL_SCENE="<source>/...").
# Written as absolute paths they put the checkout's folder into every
# compilation that uses them, and a clone at another path (CI's) compiles all
# of those again. tessaly_relocate_path_definitions() rewrites, once every
# target exists, each definition whose value is a path inside the source or
# build tree into
#     NAME=tessaly_tree_path("<path relative to the build folder>")
# a call that returns the absolute path (a const char* that lives as long as
# the process). The call is declared in every compilation of such a target
# (a forced include) and defined in one small generated file, the only one
# that differs between checkouts. Such a NAME is an expression, not a string
# literal: it does not concatenate with literals and is not a constant
# expression.

set(TESSALY_TREE_PATHS_DIR "${CMAKE_CURRENT_LIST_DIR}/tree_paths")

function(_tessaly_relocated_definition definition out)
  set(${out} "${definition}" PARENT_SCOPE)
  if(NOT definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
    return()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_2}")
  if(value MATCHES "^\\$<TARGET_FILE:[^>]+>$")
    set(relative "$<PATH:RELATIVE_PATH,${value},${CMAKE_BINARY_DIR}>")
  elseif(IS_ABSOLUTE "${value}" AND NOT value MATCHES "\\$<" AND
         (value MATCHES "^${CMAKE_SOURCE_DIR}(/|$)" OR value MATCHES "^${CMAKE_BINARY_DIR}(/|$)"))
    file(RELATIVE_PATH relative "${CMAKE_BINARY_DIR}" "${value}")
    if(relative STREQUAL "")
      set(relative ".")
    endif()
  else()
    return()
  endif()
  set(${out} "${name}=tessaly_tree_path(\"${relative}\")" PARENT_SCOPE)
endfunction()

function(_tessaly_targets_of dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _tessaly_targets_of("${subdir}" sub)
    list(APPEND targets ${sub})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tessaly_relocate_path_definitions)
  if(NOT TARGET tessaly_tree_paths)
    configure_file("${TESSALY_TREE_PATHS_DIR}/tessaly_tree_path.cpp.in"
                   "${CMAKE_BINARY_DIR}/tessaly_tree_path.cpp" @ONLY)
    add_library(tessaly_tree_paths STATIC "${CMAKE_BINARY_DIR}/tessaly_tree_path.cpp")
  endif()
  set(force_include "SHELL:-include ${TESSALY_TREE_PATHS_DIR}/tessaly_tree_path.h")
  _tessaly_targets_of("${CMAKE_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    foreach(scope "" INTERFACE_)
      if(scope STREQUAL "" AND type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(definitions ${target} ${scope}COMPILE_DEFINITIONS)
      if(NOT definitions)
        continue()
      endif()
      set(rewritten)
      set(changed FALSE)
      foreach(definition IN LISTS definitions)
        _tessaly_relocated_definition("${definition}" relocated)
        if(NOT relocated STREQUAL definition)
          set(changed TRUE)
        endif()
        list(APPEND rewritten "${relocated}")
      endforeach()
      if(changed)
        set_property(TARGET ${target} PROPERTY ${scope}COMPILE_DEFINITIONS "${rewritten}")
        set_property(TARGET ${target} APPEND PROPERTY ${scope}COMPILE_OPTIONS "${force_include}")
        set_property(TARGET ${target} APPEND PROPERTY ${scope}LINK_LIBRARIES tessaly_tree_paths)
        # A static library's own uses reach the programs that link it.
        if(scope STREQUAL "" AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
          set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:tessaly_tree_paths>")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()
