# The kinds of target that the project is made of.

# The stand-ins lie in a folder of their own beside the library, where only its run path leads.
set(QAVREN_STAND_IN_FOLDER qavren-host)
set(QAVREN_STAND_IN_DIR ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/${QAVREN_STAND_IN_FOLDER})

# Sources that the build writes, such as the interfaces of flatbuffers schemas.
set(QAVREN_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# qavren_add_layer(<folder> [LIBRARIES <library>...])
#
# Makes the object library qavren_<folder> of every source below the folder and puts all of it into
# the shared library, so that no static registrar is dropped.
function(qavren_add_layer folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" LIBRARIES)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    if(NOT sources)
        return()
    endif()

    add_library(qavren_${folder} OBJECT ${sources})
    target_include_directories(qavren_${folder} PRIVATE
        ${PROJECT_SOURCE_DIR}
        ${PROJECT_SOURCE_DIR}/include
        ${QAVREN_GENERATED_DIR}
        ${PROJECT_SOURCE_DIR}/proprietary/include)
    target_link_libraries(qavren_${folder} PRIVATE fmt::fmt Threads::Threads ${arg_LIBRARIES})
    if(QAVREN_FUZZ)
        # Coverage for libFuzzer, whose main the fuzz targets link. Only the library's own code
        # is traced: a stand-in that the library unloads would leave its counters behind.
        target_compile_options(qavren_${folder} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    target_link_libraries(qavren PRIVATE $<BUILD_INTERFACE:qavren_${folder}>)
endfunction()

# qavren_add_schema(<target> <schema>)
#
# Generates the C++ interface of a flatbuffers schema, `<folder>/<name>_generated.h` below
# QAVREN_GENERATED_DIR, before <target> compiles. The library's users see that folder too.
function(qavren_add_schema target schema)
    get_filename_component(name ${schema} NAME_WE)
    get_filename_component(folder ${schema} DIRECTORY)
    set(output_dir ${QAVREN_GENERATED_DIR}/${folder})
    set(header ${output_dir}/${name}_generated.h)
    add_custom_command(
        OUTPUT ${header}
        COMMAND ${QAVREN_FLATC} --cpp -o ${output_dir} ${PROJECT_SOURCE_DIR}/${schema}
        DEPENDS ${PROJECT_SOURCE_DIR}/${schema}
        COMMENT "Generating ${folder}/${name}_generated.h"
        VERBATIM)
    target_sources(${target} PRIVATE ${header})
endfunction()

# qavren_add_stand_in(<name> SOURCES <file>... [LIBRARIES <library>...])
#
# Makes the target host_<name>, which builds lib<name>.so: the stand-in for that platform library.
function(qavren_add_stand_in name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
    add_library(host_${name} SHARED ${arg_SOURCES})
    set_target_properties(host_${name} PROPERTIES
        OUTPUT_NAME ${name}
        LIBRARY_OUTPUT_DIRECTORY ${QAVREN_STAND_IN_DIR}
        INSTALL_RPATH $ORIGIN)
    target_include_directories(host_${name} PRIVATE
        ${PROJECT_SOURCE_DIR}
        ${PROJECT_SOURCE_DIR}/include
        ${PROJECT_SOURCE_DIR}/host/include)
    target_link_libraries(host_${name} PRIVATE Threads::Threads ${arg_LIBRARIES})
    set_property(GLOBAL APPEND PROPERTY QAVREN_STAND_INS host_${name})
endfunction()

# Builds every stand-in along with <target>. Linking any one of them puts their folder on its run
# path, where it also finds those that it loads at run time.
function(qavren_use_stand_ins target)
    get_property(stand_ins GLOBAL PROPERTY QAVREN_STAND_INS)
    add_dependencies(${target} ${stand_ins})
endfunction()
