# Makes the language-data directory "<DEST_DIR>/data\tessdata/" and copies SRC (when given
# and present) into it. CMake's own file commands would turn the backslash into a
# separator, so plain tools do the work. The directory exists even without data: it marks
# the build tree, whose programs keep their language data (and downloads) beside them.
set(dir "${DEST_DIR}/data\\tessdata")
execute_process(COMMAND mkdir -p "${dir}" COMMAND_ERROR_IS_FATAL ANY)
if(SRC AND EXISTS "${SRC}")
  get_filename_component(name "${SRC}" NAME)
  if(NOT EXISTS "${dir}/${name}")
    execute_process(COMMAND cp "${SRC}" "${dir}/${name}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endif()
