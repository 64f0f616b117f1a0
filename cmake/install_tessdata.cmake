# Copies the language data file into "<DEST_DIR>/data\tessdata/". CMake's own file
# commands would turn the backslash into a separator, so plain tools do the work.
set(dir "${DEST_DIR}/data\\tessdata")
get_filename_component(name "${SRC}" NAME)
if(NOT EXISTS "${dir}/${name}")
  execute_process(COMMAND mkdir -p "${dir}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND cp "${SRC}" "${dir}/${name}" COMMAND_ERROR_IS_FATAL ANY)
endif()
