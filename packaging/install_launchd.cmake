# Install-time part of packaging/CMakeLists.txt: writes the launchd property
# list and the newsyslog rule from their templates straight into the install
# destination (under DESTDIR when it is set). It runs when the prefix is
# final (`cmake --install --prefix DIR` may change it) and writes nothing into
# the build folder, which the installing user may not be able to write.

# A relative folder lies under the prefix.
function(corvane_under_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

if(CORVANE_LAUNCHD_PROGRAM STREQUAL "")
  corvane_under_prefix(bindir "${CORVANE_BINDIR}")
  set(CORVANE_LAUNCHD_PROGRAM "${bindir}/corvane")
endif()
corvane_under_prefix(CORVANE_LAUNCHD_DEST "${CORVANE_LAUNCHD_DIR}")
corvane_under_prefix(newsyslog_dest "${CORVANE_NEWSYSLOG_DIR}")

foreach(pair "${CORVANE_LAUNCHD_DEST}|com.corvane.helper.plist" "${newsyslog_dest}|com.corvane.helper.conf")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 dir)
  list(GET pair 1 name)
  set(dest "$ENV{DESTDIR}${dir}/${name}")
  message(STATUS "Installing: ${dest}")
  file(READ "${CORVANE_PACKAGING_DIR}/${name}.in" text)
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${dest}" "${text}")
  # The manifest lists installed paths without DESTDIR, as file(INSTALL) does.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dir}/${name}")
endforeach()
