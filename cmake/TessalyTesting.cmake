# One helper for every test program: GoogleTest under CTest, cases discovered
# when ctest runs (not at build time, so building stays cheap).
if(TESSALY_BUILD_TESTS)
  enable_testing()
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
endif()

# tessaly_own_processes(<target>): the test program's cases, and the listing of
# its cases when ctest discovers them, run through cmake/own_processes.sh, with
# a process table of their own where the machine allows it. For programs that
# look for running adb processes in /proc, which must not find an adb that runs
# elsewhere on the machine. Call it before the program's gtest_discover_tests,
# which reads the property.
function(tessaly_own_processes target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR /bin/sh ${PROJECT_SOURCE_DIR}/cmake/own_processes.sh)
endfunction()

# tessaly_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds]
#                   [ENVIRONMENT VAR=value ...] [OWN_PROCESSES])
# OWN_PROCESSES: the program runs through tessaly_own_processes.
function(tessaly_add_gtest name)
  if(NOT TESSALY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_PROCESSES" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_OWN_PROCESSES)
    tessaly_own_processes(${name})
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    # Labels go on the folder: a list does not survive the discovery
    # script's property pairs. Tests of one folder share their labels.
    set_property(DIRECTORY APPEND PROPERTY LABELS ${T_LABELS})
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  # Tests that use one machine-wide resource (a fixed port, say) never run together.
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

# tessaly_compile_shaders(<target> <output-dir> <sources...>): compiles GLSL to
# SPIR-V with glslc at build time; <target> depends on the results.
function(tessaly_compile_shaders target outdir)
  set(outputs)
  foreach(src IN LISTS ARGN)
    get_filename_component(name ${src} NAME)
    set(out ${outdir}/${name}.spv)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
      COMMAND ${GLSLC_PROGRAM} -O -o ${out} ${src}
      DEPENDS ${src}
      COMMENT "glslc ${name}")
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target}_spirv DEPENDS ${outputs})
  add_dependencies(${target} ${target}_spirv)
endfunction()

# tessaly_embed_files(<target> <symbol-prefix> <files...>): turns each file into a
# byte array linked into <target>. A file "foo.glb" with prefix "rm" becomes
#   extern "C++" const unsigned char rm_foo_glb[]; const std::size_t rm_foo_glb_size;
# in namespace tessaly_embedded (declare them where they are used).
function(tessaly_embed_files target prefix)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  foreach(file IN LISTS ARGN)
    get_filename_component(name ${file} NAME)
    string(MAKE_C_IDENTIFIER "${prefix}_${name}" symbol)
    set(out ${gen_dir}/${symbol}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol}
              -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      COMMENT "embed ${name}")
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()
