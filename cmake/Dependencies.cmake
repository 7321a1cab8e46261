# Finds what the build needs. scripts/packages.txt lists the Debian packages that provide it.

function(qavren_report_missing name debian_package)
    message(FATAL_ERROR "${name} was not found. Install the Debian package ${debian_package}, "
                        "or run scripts/install-packages.sh.")
endfunction()

# Finds a dependency that ships a CMake package.
macro(qavren_find_package name debian_package)
    find_package(${name} CONFIG QUIET)
    if(NOT ${name}_FOUND)
        qavren_report_missing(${name} ${debian_package})
    endif()
endmacro()

# Makes an imported target of a dependency that ships only a header and, perhaps, a LIBRARY.
function(qavren_find_plain target header debian_package)
    cmake_parse_arguments(PARSE_ARGV 3 arg "" LIBRARY "")
    string(MAKE_C_IDENTIFIER ${target} id)
    add_library(${target} INTERFACE IMPORTED)

    find_path(${id}_INCLUDE_DIR ${header})
    if(NOT ${id}_INCLUDE_DIR)
        qavren_report_missing(${header} ${debian_package})
    endif()
    target_include_directories(${target} INTERFACE ${${id}_INCLUDE_DIR})

    if(arg_LIBRARY)
        find_library(${id}_LIBRARY ${arg_LIBRARY})
        if(NOT ${id}_LIBRARY)
            qavren_report_missing(lib${arg_LIBRARY} ${debian_package})
        endif()
        target_link_libraries(${target} INTERFACE ${${id}_LIBRARY})
    endif()
endfunction()

find_package(Threads REQUIRED)
qavren_find_package(fmt libfmt-dev)
qavren_find_package(cxxopts libcxxopts-dev)
qavren_find_package(nlohmann_json nlohmann-json3-dev)
qavren_find_package(Eigen3 libeigen3-dev)
qavren_find_plain(FP16::fp16 fp16.h libfp16-dev)
qavren_find_plain(Farmhash::farmhash farmhash.h libfarmhash-dev LIBRARY farmhash)
qavren_find_plain(Zlib::headers zlib.h zlib1g-dev)
qavren_find_plain(Flatbuffers::headers flatbuffers/flatbuffers.h libflatbuffers-dev)
find_program(QAVREN_FLATC flatc)
if(NOT QAVREN_FLATC)
    qavren_report_missing(flatc flatbuffers-compiler)
endif()

if(QAVREN_BUILD_TESTS)
    qavren_find_package(GTest "libgtest-dev and libgmock-dev")
    # Tests read FlexBuffers values, whose conversions live in the shared library.
    qavren_find_plain(Flatbuffers::flatbuffers flatbuffers/flexbuffers.h libflatbuffers-dev
                      LIBRARY flatbuffers)
endif()
if(QAVREN_BUILD_BENCHMARKS)
    qavren_find_package(benchmark libbenchmark-dev)
endif()
