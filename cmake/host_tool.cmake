# kv_host_tool(NAME SOURCE [HEADER...]): a small generator that runs on the build machine while the
# project builds (the programs' pictures). In a cross build the build machine's own C++ compiler makes
# it; otherwise it is an ordinary executable of this build. Sets NAME_COMMAND (what to run) and
# NAME_DEPENDS (what a custom command depends on) in the caller's scope.
function(kv_host_tool name source)
    if(CMAKE_CROSSCOMPILING)
        find_program(KV_HOST_CXX NAMES c++ g++ clang++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
        set(exe ${CMAKE_CURRENT_BINARY_DIR}/${name}-host)
        add_custom_command(OUTPUT ${exe}
            COMMAND ${KV_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR} -o ${exe} ${source}
            DEPENDS ${source} ${ARGN}
            COMMENT "Building the host generator ${name}"
            VERBATIM)
        set(${name}_COMMAND ${exe} PARENT_SCOPE)
        set(${name}_DEPENDS ${exe} PARENT_SCOPE)
    else()
        add_executable(${name} ${source})
        target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
        kv_warnings(${name})
        set(${name}_COMMAND $<TARGET_FILE:${name}> PARENT_SCOPE)
        set(${name}_DEPENDS ${name} PARENT_SCOPE)
    endif()
endfunction()
