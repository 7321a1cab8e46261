# Language level, warnings, sanitizers and output folders: what holds for every target.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 99)
set(CMAKE_C_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
if(QAVREN_SANITIZERS)
    # Line tables are all that a sanitizer's report needs.
    set(CMAKE_CXX_FLAGS_DEBUG "-g1")
    add_compile_options(
        -fsanitize=${QAVREN_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_definitions(_GLIBCXX_ASSERTIONS)
    add_link_options(-fsanitize=${QAVREN_SANITIZERS})
    if(QAVREN_FUZZ)
        # Fuzzing wants speed as well as line tables.
        set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g1")
    endif()
else()
    add_link_options(LINKER:--no-undefined)
endif()

# A designated initialiser that leaves the other fields at their defaults is the intended style.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers -fno-semantic-interposition)

# Every multiply and add rounds on its own. Arm has fused multiply-adds, which GCC would put in
# for `a * b + c`, and x86-64's base set has none: the kernels and the constant folding would
# give other last bits on each processor.
add_compile_options(-ffp-contract=off)
if(QAVREN_WERROR)
    add_compile_options(-Werror)
endif()

set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

# DT_RPATH, unlike DT_RUNPATH, outranks LD_LIBRARY_PATH and also serves a dlopen that a sanitizer
# intercepts: a stand-in is found first, always.
add_link_options(LINKER:--disable-new-dtags)

find_program(QAVREN_CCACHE ccache)
if(QAVREN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    # Relative paths let several checkouts share one cache.
    set(CMAKE_CXX_COMPILER_LAUNCHER
        env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${QAVREN_CCACHE})
endif()

find_program(QAVREN_MOLD mold)
if(QAVREN_MOLD AND PROJECT_IS_TOP_LEVEL)
    if(CMAKE_CROSSCOMPILING)
        # A cross compiler asks -fuse-ld=mold for mold under the target's prefix, which Debian
        # does not have; mold's own folder offers it as the plain ld that the compiler looks for.
        cmake_path(GET QAVREN_MOLD PARENT_PATH mold_bin)
        add_link_options(-B${mold_bin}/../libexec/mold/)
    else()
        add_link_options(-fuse-ld=mold)
    endif()
endif()
