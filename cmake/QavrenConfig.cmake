# Gives the imported target Qavren::qavren. The library depends on nothing that a caller links.
include(${CMAKE_CURRENT_LIST_DIR}/QavrenTargets.cmake)
