# Build helpers shared by every folder: libraries, GoogleTest tests with
# labels, and Google Benchmark programs.

find_program(VX_CCACHE ccache)
if(VX_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${VX_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VX_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -fno-strict-aliasing)
# The project's own code builds without a warning and stays so. Third-party
# headers come in as system headers (imported targets), outside the check.
option(VX_WERROR "Treat compiler warnings in the project's own code as errors" ON)
if(VX_WERROR)
    add_compile_options(-Werror)
endif()
if(VX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Every program and module binds its calls at load. Bound lazily, a
# process's first call of a function goes through the dynamic linker, which
# saves the vector registers on the stack: a secret just copied through them
# (a card's answer before its first wipe) would stay there.
add_link_options(-Wl,-z,now)

find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Threads REQUIRED)

set(VX_TEST_LABELS unit kernel machine pcsc tpm e2e gui)

# vx_library(name [SHARED] SOURCES ... [INCLUDES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library unless SHARED; INCLUDES become public include folders.
function(vx_library name)
    cmake_parse_arguments(A "SHARED" "" "SOURCES;INCLUDES;DEPS;PRIVATE_DEPS" ${ARGN})
    if(NOT A_SOURCES)
        # Headers only, so far.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${A_INCLUDES})
        target_link_libraries(${name} INTERFACE ${A_DEPS})
        return()
    endif()
    if(A_SHARED)
        add_library(${name} SHARED ${A_SOURCES})
    else()
        add_library(${name} STATIC ${A_SOURCES})
    endif()
    if(A_INCLUDES)
        target_include_directories(${name} PUBLIC ${A_INCLUDES})
    endif()
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# The user-mode platform is one copy per process, as the system's own platform
# libraries are: hosts and loaded modules link these shared libraries, so a
# module's handles, last error, clock and COM classes are the host's. They are
# built into one folder and find each other there ($ORIGIN), so a copy of that
# folder inside an installation tree works wherever the tree is copied.
set(VX_PLATFORM_LIBRARIES vx_machine vx_win32 vx_ui vx_com vx_wmi)
set(VX_PLATFORM_LIBRARY_DIR ${CMAKE_BINARY_DIR}/lib)

# vx_platform_library(name): makes the shared library `name` one of them.
function(vx_platform_library name)
    if(NOT name IN_LIST VX_PLATFORM_LIBRARIES)
        message(FATAL_ERROR "vx_platform_library(${name}): not in VX_PLATFORM_LIBRARIES")
    endif()
    set_target_properties(${name} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${VX_PLATFORM_LIBRARY_DIR}
        BUILD_WITH_INSTALL_RPATH TRUE INSTALL_RPATH "$ORIGIN")
endfunction()

# vx_install_module(target TREE folder AS relative-path...): after every link,
# copies the loadable module under each name into the installation tree
# `folder`, which gets the platform libraries in <folder>/lib. The module's
# run path names that folder relative to each place it sits ($ORIGIN/../lib
# and so on) and nothing of the build tree, so a copied tree loads as it is.
function(vx_install_module target)
    cmake_parse_arguments(A "" "TREE" "AS" ${ARGN})
    string(MAKE_C_IDENTIFIER "${A_TREE}" tree_id)
    set(tree_target vx_platform_in_${tree_id})
    if(NOT TARGET ${tree_target})
        set(copies)
        foreach(library IN LISTS VX_PLATFORM_LIBRARIES)
            list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
                 $<TARGET_FILE:${library}> ${A_TREE}/lib/)
        endforeach()
        add_custom_target(${tree_target} ALL
            COMMAND ${CMAKE_COMMAND} -E make_directory ${A_TREE}/lib
            ${copies}
            COMMENT "Copying the platform libraries into ${A_TREE}/lib"
            VERBATIM)
        add_dependencies(${tree_target} ${VX_PLATFORM_LIBRARIES})
    endif()
    set(run_path)
    foreach(destination IN LISTS A_AS)
        get_filename_component(folder ${destination} DIRECTORY)
        set(up "$ORIGIN")
        if(folder)
            string(REPLACE "/" ";" parts "${folder}")
            foreach(part IN LISTS parts)
                string(APPEND up "/..")
            endforeach()
        endif()
        list(APPEND run_path "${up}/lib")
        get_filename_component(target_folder ${A_TREE}/${destination} DIRECTORY)
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E make_directory ${target_folder}
            COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${A_TREE}/${destination}
            VERBATIM)
    endforeach()
    list(REMOVE_DUPLICATES run_path)
    set_target_properties(${target} PROPERTIES
        BUILD_WITH_INSTALL_RPATH TRUE INSTALL_RPATH "${run_path}")
    add_dependencies(${target} ${tree_target})
endfunction()

# vx_test(name SOURCES ... [DEPS ...] LABELS label... [TIMEOUT seconds] [PREFIX text]
#         [RESOURCE_LOCK name...] [SERIAL] [COST seconds] [PROCESSORS n])
# One GoogleTest program; every test case becomes a ctest entry with the
# labels given, so ctest -L and -j work per case. PREFIX goes in front of
# each entry's name (so ctest -R can pick a program's cases by its name).
# RESOURCE_LOCK keeps the cases from running beside any other entry that
# holds the same lock (daemons that cannot share the machine). SERIAL runs
# each case alone (RUN_SERIAL: an X server the cases start, say). COST, about
# a case's seconds, starts the long cases first in a parallel run that has no
# timings of its own yet (a fresh clone), so they do not run on alone at the end.
# PROCESSORS counts a case as that many of the run's parallel slots (a case
# that runs a machine of several busy processes).
function(vx_test name)
    cmake_parse_arguments(A "SERIAL" "TIMEOUT;PREFIX;COST;PROCESSORS" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
    if(NOT A_LABELS)
        message(FATAL_ERROR "vx_test(${name}): LABELS is required")
    endif()
    foreach(label IN LISTS A_LABELS)
        if(NOT label IN_LIST VX_TEST_LABELS)
            message(FATAL_ERROR "vx_test(${name}): unknown label '${label}'")
        endif()
    endforeach()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main
                          Threads::Threads)
    set(properties LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
    if(A_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK "${A_RESOURCE_LOCK}")
    endif()
    if(A_SERIAL)
        list(APPEND properties RUN_SERIAL TRUE)
    endif()
    if(A_COST)
        list(APPEND properties COST ${A_COST})
    endif()
    if(A_PROCESSORS)
        list(APPEND properties PROCESSORS ${A_PROCESSORS})
    endif()
    gtest_discover_tests(${name}
        TEST_PREFIX "${A_PREFIX}"
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${properties})
endfunction()

# vx_benchmark(name SOURCES ... [DEPS ...]); built only with VX_BENCH.
function(vx_benchmark name)
    if(NOT VX_BENCH)
        return()
    endif()
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    find_package(benchmark REQUIRED)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark_main
                          Threads::Threads)
endfunction()

# vx_glob(sources_var tests_var folder...): the .cpp files of the folders,
# split into code and the *_test.cpp files that sit beside it.
function(vx_glob sources_var tests_var)
    set(sources)
    set(tests)
    foreach(folder IN LISTS ARGN)
        file(GLOB found CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c)
        foreach(file IN LISTS found)
            if(file MATCHES "_test\\.cpp$")
                list(APPEND tests ${file})
            else()
                list(APPEND sources ${file})
            endif()
        endforeach()
    endforeach()
    set(${sources_var} ${sources} PARENT_SCOPE)
    set(${tests_var} ${tests} PARENT_SCOPE)
endfunction()
include(signing)
include(resources)

# vx_child_as_user_source(): in the calling folder, the targets that compile
# tests/support/child_as_user.cpp give it the source and build trees, which
# another user's child finds closed there.
function(vx_child_as_user_source)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/support/child_as_user.cpp PROPERTIES
        COMPILE_DEFINITIONS "VX_CHECKOUT_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\";VX_CHECKOUT_BUILD_DIR=\"${CMAKE_BINARY_DIR}\"")
endfunction()
