# Run by CPack on the staged files before it builds the package: Debian
# wants manual pages and the changelog compressed.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE compress "${root}/*/share/man/man1/*.1" "${root}/*/share/doc/keepgen/changelog")
foreach(file IN LISTS compress)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot compress ${file}")
  endif()
endforeach()
