# The installed layout (GNUInstallDirs) and the Debian package (CPack).
#
#   bin/zelvane, bin/zelvane-detect
#   share/applications/io.zelvane.desktop
#   share/metainfo/io.zelvane.desktop.metainfo.xml
#   share/icons/hicolor/scalable/apps/io.zelvane.svg and .../<n>x<n>/apps/io.zelvane.png
#   share/man/man1/zelvane.1.gz, zelvane-detect.1.gz
#   share/zelvane/jobs/<configuration>.json   job descriptions for zelvane-detect
#   share/zelvane/tessdata/                   only with ZELVANE_INSTALL_TESSDATA
#   share/zelvane/fonts/DejaVuSans-Bold.ttf   the caption font of vertical shorts
#   share/doc/zelvane/copyright, changelog.gz
#
# The web front end is stored inside the program. The Debian package takes the English
# language data from tesseract-ocr-eng and FFmpeg from the ffmpeg package (the program finds
# /usr/bin/ffmpeg beside itself).
# The package installs into /usr; so does a plain `cmake --install` unless the build was
# configured with another CMAKE_INSTALL_PREFIX (or --prefix is given).
# (Build trees configured before this rule existed hold CMake's default /usr/local; the
# marker makes the change once.)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{ZELVANE_INSTALL_PREFIX_CHOSEN} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()
set(ZELVANE_INSTALL_PREFIX_CHOSEN ON CACHE INTERNAL "")
include(GNUInstallDirs)

option(ZELVANE_INSTALL_TESSDATA "Install the English language data under share/zelvane/tessdata" OFF)
set(ZELVANE_SYSTEM_TESSDATA_DIR /usr/share/tesseract-ocr/5/tessdata CACHE PATH
    "The system's Tesseract language-data directory, the installed program's fallback")

# The data directory of the configured prefix, for a program that has been moved away from
# its prefix (see app/jobs.cpp).
set(ZELVANE_FULL_DATADIR ${CMAKE_INSTALL_FULL_DATADIR}/zelvane)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install_dirs.hpp.in ${CMAKE_BINARY_DIR}/generated/app/install_dirs.hpp @ONLY)

# Release date of the metainfo: SOURCE_DATE_EPOCH when set (reproducible builds), else today.
string(TIMESTAMP ZELVANE_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP ZELVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_PACKAGE_CONTACT "The Zelvane developers <dev@zelvane.io>")

set(PKG_SRC ${PROJECT_SOURCE_DIR}/packaging)
set(PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${PKG_OUT})

configure_file(${PKG_SRC}/io.zelvane.desktop.metainfo.xml.in ${PKG_OUT}/io.zelvane.desktop.metainfo.xml @ONLY)

# Manual pages, compressed as Debian wants them (gzip -9n: no name, no time stamp).
set(ZELVANE_MAN_PAGES)
foreach(page zelvane zelvane-detect)
  configure_file(${PKG_SRC}/man/${page}.1 ${PKG_OUT}/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${PKG_OUT}/${page}.1.gz
    COMMAND gzip -9nc ${PKG_OUT}/${page}.1 > ${PKG_OUT}/${page}.1.gz
    DEPENDS ${PKG_OUT}/${page}.1 ${PKG_SRC}/man/${page}.1
    VERBATIM)
  list(APPEND ZELVANE_MAN_PAGES ${PKG_OUT}/${page}.1.gz)
endforeach()

# The changelog of a native package: one entry for the current version.
configure_file(${PKG_SRC}/changelog.in ${PKG_OUT}/changelog @ONLY)
add_custom_command(OUTPUT ${PKG_OUT}/changelog.gz
  COMMAND gzip -9nc ${PKG_OUT}/changelog > ${PKG_OUT}/changelog.gz
  DEPENDS ${PKG_OUT}/changelog
  VERBATIM)

# The icon's PNG sizes, rendered from the SVG.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(ZELVANE_ICON_SIZES 16 24 32 48 64 128 256 512)
set(ZELVANE_ICON_PNGS)
foreach(size ${ZELVANE_ICON_SIZES})
  set(png ${PKG_OUT}/icons/${size}x${size}/io.zelvane.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PKG_OUT}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${PKG_SRC}/icons/io.zelvane.svg
    DEPENDS ${PKG_SRC}/icons/io.zelvane.svg
    VERBATIM)
  list(APPEND ZELVANE_ICON_PNGS ${png})
endforeach()

# Job descriptions for the headless detector, printed by the detector itself from the
# configurations it stores (`zelvane-detect --print-job`, the batch's own job building):
# every configuration of the catalogue whose triggers read text (the classifier
# configurations need model folders of their own). "inputVideo" is left empty for the
# caller to fill in; the jobs decode every frame (no fast scan) in English.
file(READ ${PROJECT_SOURCE_DIR}/web/src/catalogue/list.json ZELVANE_CATALOGUE)
string(JSON catalogue_length LENGTH "${ZELVANE_CATALOGUE}")
math(EXPR catalogue_last "${catalogue_length} - 1")
set(ZELVANE_JOB_CONFIGS)
foreach(i RANGE ${catalogue_last})
  string(JSON id GET "${ZELVANE_CATALOGUE}" ${i} id)
  string(JSON custom GET "${ZELVANE_CATALOGUE}" ${i} custom)
  set(config ${PROJECT_SOURCE_DIR}/web/src/configs/${id}.json)
  if(NOT custom AND EXISTS ${config})
    file(READ ${config} text)
    if(NOT text MATCHES "\"tensorflow\"")
      list(APPEND ZELVANE_JOB_CONFIGS ${id})
    endif()
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/src/catalogue/list.json)
set(ZELVANE_JOBS)
foreach(id ${ZELVANE_JOB_CONFIGS})
  set(job ${PKG_OUT}/jobs/${id}.json)
  # Written beside and renamed, so a failed run leaves no half-written job behind.
  add_custom_command(OUTPUT ${job}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PKG_OUT}/jobs
    COMMAND zelvane-detect --print-job --no-fast-scan --config ${id} > ${job}.part
    COMMAND ${CMAKE_COMMAND} -E rename ${job}.part ${job}
    DEPENDS zelvane-detect ${PROJECT_SOURCE_DIR}/web/src/configs/${id}.json
    COMMENT "Printing the job of ${id}"
    VERBATIM)
  list(APPEND ZELVANE_JOBS ${job})
endforeach()

add_custom_target(zelvane_package_files ALL
  DEPENDS ${ZELVANE_MAN_PAGES} ${ZELVANE_ICON_PNGS} ${ZELVANE_JOBS} ${PKG_OUT}/changelog.gz)

# The program without the updater's test hooks (app/CMakeLists.txt).
if(TARGET zelvane_packaged)
  install(TARGETS zelvane_packaged zelvane-detect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(TARGETS zelvane zelvane-detect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PKG_SRC}/io.zelvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PKG_OUT}/io.zelvane.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PKG_SRC}/icons/io.zelvane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${ZELVANE_ICON_SIZES})
  install(FILES ${PKG_OUT}/icons/${size}x${size}/io.zelvane.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${ZELVANE_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZELVANE_JOBS} DESTINATION ${CMAKE_INSTALL_DATADIR}/zelvane/jobs)
install(FILES ${PKG_SRC}/copyright ${PKG_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Shipped with the program (its licence is in the copyright file): shorts' captions never
# depend on which fonts the system has.
install(FILES ${ZELVANE_CAPTION_FONT} DESTINATION ${CMAKE_INSTALL_DATADIR}/zelvane/fonts RENAME DejaVuSans-Bold.ttf)
if(ZELVANE_INSTALL_TESSDATA)
  install(FILES ${ZELVANE_SYSTEM_TESSDATA_DIR}/eng.traineddata DESTINATION ${CMAKE_INSTALL_DATADIR}/zelvane/tessdata)
endif()

# ---- the Debian package ----
# cpack installs what the build made; it does not build the whole tree (tests included)
# first, so the package test can run beside the other tests of a finished build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvane)
set(CPACK_PACKAGE_VENDOR "The Zelvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find highlight moments in gameplay videos and cut them into clips")
set(CPACK_PACKAGE_DESCRIPTION
    "Zelvane reads the on-screen text of recorded gameplay with Tesseract (or\n\
classifies screen regions with a TensorFlow model) and turns every\n\
moment that matches a game's detector configuration into a clip,\n\
exported with FFmpeg stream copy as separate files, a montage or a\n\
timeline for a video editor.\n\
.\n\
zelvane-detect runs a detection without a window, for scripts and batch\n\
jobs.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://zelvane.io/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the programs and data run at run time are
# named here. The web view plays H.264 and hls.js streams through GStreamer's libav and
# "bad" plug-ins.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ffmpeg, tesseract-ocr-eng, gstreamer1.0-libav, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad")
# Screen capture on Wayland (and, when chosen, on X11) goes through the desktop portal: its
# PipeWire stream is read by GStreamer's pipewiresrc in a gst-launch-1.0 child. Recommended,
# not required: X11 capture and everything else work without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "xvfb, xauth, xdg-desktop-portal, pipewire, gstreamer1.0-pipewire, gstreamer1.0-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
