# Flags live on INTERFACE targets that each project target links, never on directories.

add_library(qmt_warnings INTERFACE)
target_compile_options(qmt_warnings INTERFACE -Wall -Wextra -Wpedantic)

add_library(qmt_sanitizers INTERFACE)
if(QMT_SANITIZE)
  # "undefined" leaves out the float checks: an out-of-range float converted to an integer
  # is undefined behaviour all the same.
  set(QMT_SANITIZERS address,undefined,float-cast-overflow,float-divide-by-zero)
  target_compile_options(qmt_sanitizers INTERFACE
    -fsanitize=${QMT_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(qmt_sanitizers INTERFACE -fsanitize=${QMT_SANITIZERS})
endif()
if(QMT_SANITIZE_THREAD)
  # Asio's handler allocator uses atomic fences, which ThreadSanitizer does not model.
  target_compile_options(qmt_sanitizers INTERFACE -fsanitize=thread -Wno-tsan)
  target_link_options(qmt_sanitizers INTERFACE -fsanitize=thread)
endif()

# Standalone Asio, header-only; the project's targets add this instead of repeating the defines.
# Asio picks aligned_alloc or operator new for its frames by whether a standard header came
# before its own in each file; files that disagree free with the wrong function. Fixing
# the choice keeps every file alike.
add_library(qmt_asio INTERFACE)
target_include_directories(qmt_asio SYSTEM INTERFACE ${QMT_ASIO_INCLUDE_DIR})
target_compile_definitions(qmt_asio INTERFACE
  ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(qmt_asio INTERFACE Threads::Threads)

# Every project target links this: warnings, sanitizers, and includes rooted at src/.
add_library(qmt_project INTERFACE)
target_link_libraries(qmt_project INTERFACE qmt_warnings qmt_sanitizers)
target_include_directories(qmt_project INTERFACE ${PROJECT_SOURCE_DIR}/src)
# No fused multiply-add where the source has a multiplication and an addition: g++ fuses
# them by default on arm64 and not on x86-64, which changed the last bit of entropies.
target_compile_options(qmt_project INTERFACE -ffp-contract=off)
