# Installs the files an operator edits after installing (the configuration, the MIME tables).
# Into a base that has none, each is installed as shipped. Over a base that has one which differs
# from the shipped version, the operator's file stays as it is and the shipped version goes beside
# it as <name>.default; one line says which files were kept. Run at install time, with
#   QF_OPERATOR_DESTINATION  the folder below the installation prefix ("." for the base)
#   QF_OPERATOR_PRIVATE      files installed 0640 (they may hold a password)
#   QF_OPERATOR_SHARED       files installed 0644
set(qf_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QF_OPERATOR_DESTINATION}")
cmake_path(NORMAL_PATH qf_dest)
string(REGEX REPLACE "/$" "" qf_dest "${qf_dest}")
set(qf_private_mode OWNER_READ OWNER_WRITE GROUP_READ)
set(qf_shared_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(qf_kept "")

foreach(qf_kind private shared)
  if(qf_kind STREQUAL "private")
    set(qf_files ${QF_OPERATOR_PRIVATE})
  else()
    set(qf_files ${QF_OPERATOR_SHARED})
  endif()
  foreach(qf_source IN LISTS qf_files)
    get_filename_component(qf_name "${qf_source}" NAME)
    set(qf_target "${qf_dest}/${qf_name}")
    if(NOT EXISTS "${qf_target}" AND NOT IS_SYMLINK "${qf_target}")
      file(INSTALL FILES "${qf_source}" DESTINATION "${qf_dest}" PERMISSIONS ${qf_${qf_kind}_mode})
      continue()
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${qf_source}" "${qf_target}"
                    RESULT_VARIABLE qf_differs OUTPUT_QUIET ERROR_QUIET)
    if(qf_differs EQUAL 0)
      message(STATUS "Up-to-date: ${qf_target}")
      continue()
    endif()
    file(INSTALL FILES "${qf_source}" DESTINATION "${qf_dest}" RENAME "${qf_name}.default"
         PERMISSIONS ${qf_${qf_kind}_mode} MESSAGE_NEVER)
    list(APPEND qf_kept "${qf_name}")
  endforeach()
endforeach()

list(LENGTH qf_kept qf_count)
if(qf_count EQUAL 1)
  message(STATUS "Kept your ${qf_kept} in ${qf_dest}: the shipped version is beside it as ${qf_kept}.default")
elseif(qf_count GREATER 1)
  list(JOIN qf_kept ", " qf_kept_text)
  message(STATUS "Kept your ${qf_kept_text} in ${qf_dest}: the shipped versions are beside them as <name>.default")
endif()
