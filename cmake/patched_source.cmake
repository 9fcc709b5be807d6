# A patched copy of a pinned third-party source tree, made at configure time.
#
#   quelvio_patched_source(OUT_VAR
#     SOURCE <pristine tree>  DESTINATION <copy in the build tree>
#     PATCHES <patch files, applied in order with patch -p1>
#     PINNED_BY <files whose contents identify the pristine tree, e.g. its lockfile>)
#
# The pristine tree is never written to. The copy is remade from scratch when the patches
# or the pinning files change (a stamp in the copy records their hashes), and left alone
# otherwise, so nothing is rebuilt needlessly. A fresh copy's files are dated now (the
# package manager dates every file alike, so dates alone would hide a repinning). A patch
# that no longer applies exactly (no fuzz) stops the configuration with patch's own output;
# the half-patched copy is removed so a later run cannot mistake it for a good one.

function(quelvio_patched_source out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE;DESTINATION" "PATCHES;PINNED_BY")
  find_program(QUELVIO_PATCH_PROGRAM patch REQUIRED)

  set(identity "source: ${arg_SOURCE}\n")
  foreach(file IN LISTS arg_PINNED_BY arg_PATCHES)
    file(SHA256 "${file}" hash)
    string(APPEND identity "${file}: ${hash}\n")
  endforeach()
  # Editing a patch or repinning the sources configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_PINNED_BY} ${arg_PATCHES})

  set(stamp "${arg_DESTINATION}/.quelvio-patched")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" recorded)
    if(recorded STREQUAL identity)
      set(${out_var} "${arg_DESTINATION}" PARENT_SCOPE)
      return()
    endif()
  endif()

  message(STATUS "Patching a copy of ${arg_SOURCE}")
  file(REMOVE_RECURSE "${arg_DESTINATION}")
  file(MAKE_DIRECTORY "${arg_DESTINATION}")
  execute_process(COMMAND cp -R "${arg_SOURCE}/." "${arg_DESTINATION}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not copy ${arg_SOURCE} to ${arg_DESTINATION}")
  endif()
  foreach(patch_file IN LISTS arg_PATCHES)
    execute_process(
      COMMAND "${QUELVIO_PATCH_PROGRAM}" -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch
              --reject-file=- -d "${arg_DESTINATION}" -i "${patch_file}"
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      file(REMOVE_RECURSE "${arg_DESTINATION}")
      message(FATAL_ERROR "${patch_file} no longer applies to ${arg_SOURCE}:\n${output}")
    endif()
  endforeach()
  file(WRITE "${stamp}" "${identity}")
  set(${out_var} "${arg_DESTINATION}" PARENT_SCOPE)
endfunction()
