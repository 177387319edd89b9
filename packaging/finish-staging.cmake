# Run by CPack on its staging tree before it builds the package, doing what Debian's
# helpers would: binaries stripped of symbols and of the sections nobody reads, manual
# pages and the changelog compressed with no name or time stamp in the gzip header, so
# that the package is reproducible.
file(GLOB binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(binary IN LISTS binaries)
  execute_process(
    COMMAND "${CPACK_QMT_STRIP}" --remove-section=.comment --remove-section=.note
            --strip-unneeded "${binary}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(GLOB_RECURSE to_compress
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man*/*"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/qmt-compute/changelog")
foreach(file IN LISTS to_compress)
  if(NOT file MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
