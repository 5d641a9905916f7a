# The tunnel's privileged part, installed by root with
#   sudo cmake --install <build> --component privileged
# Creates the system group "tovani" when it is missing; installs the provider,
# root's and the group's, mode 0750, with the file capability cap_net_admin=ep,
# in folders only root can change; writes the root-owned setting that names the
# engine; adds the user who ran sudo to the group. When the capability cannot be
# confirmed afterwards, the installed provider is removed again.
# With DESTDIR set (a package's staging folder) only the files and their modes are
# written: group, owners and capability are then the package's own install step.
# Also writes a systemd-tmpfiles entry for the machine-wide folder of the tunnel's
# owner lock (root's, group tovani, mode 0750: members take the lock and add
# nothing), makes the folder at once and removes what earlier versions left in it.
#
# Set by the install rule: TOVANI_PROVIDER_BUILT, TOVANI_PRIVILEGED_PROVIDER,
# TOVANI_ENGINE_SETTING_FILE, TOVANI_ENGINE_PROGRAM, TOVANI_NETWORK_OWNER_FOLDER,
# TOVANI_TMPFILES_FILE.

cmake_policy(VERSION 3.25)
set(group tovani)
set(system_folders /usr/sbin /usr/bin /sbin /bin)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  set(staging TRUE)
  message(STATUS "DESTDIR is set: no group, owner or file capability is set")
else()
  set(staging FALSE)
endif()

# System tools only from the system's own folders, never from PATH.
macro(tovani_tool variable name)
  find_program(${variable} ${name} PATHS ${system_folders} NO_DEFAULT_PATH NO_CACHE)
  if(NOT ${variable})
    message(FATAL_ERROR "${name} is missing (Debian: ${ARGN})")
  endif()
endmacro()

function(tovani_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${error}")
  endif()
endfunction()

# Every folder from `folder` up to "/" must belong to root and be writable by nobody else.
function(tovani_check_root_folders folder)
  tovani_tool(stat_tool stat coreutils)
  while(TRUE)
    execute_process(COMMAND ${stat_tool} -c "%u %a" "${folder}" OUTPUT_VARIABLE info
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    string(REGEX MATCH "^([0-9]+) [0-7]*([0-7])([0-7])$" matched "${info}")
    if(NOT result EQUAL 0 OR NOT CMAKE_MATCH_1 STREQUAL "0"
       OR CMAKE_MATCH_2 MATCHES "[2367]" OR CMAKE_MATCH_3 MATCHES "[2367]")
      message(FATAL_ERROR "${folder} must belong to root and be writable by nobody else")
    endif()
    if(folder STREQUAL "/")
      break()
    endif()
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endfunction()

function(tovani_make_folder folder)
  file(MAKE_DIRECTORY "${folder}")
  file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  if(NOT staging)
    tovani_check_root_folders("${folder}")
  endif()
endfunction()

if(NOT staging)
  tovani_tool(id_tool id coreutils)
  execute_process(COMMAND ${id_tool} -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT uid STREQUAL "0")
    message(FATAL_ERROR "The privileged part is installed by root: "
                        "sudo cmake --install <build> --component privileged")
  endif()
  tovani_tool(getent_tool getent libc-bin)
  tovani_tool(groupadd_tool groupadd passwd)
  tovani_tool(chown_tool chown coreutils)
  tovani_tool(setcap_tool setcap libcap2-bin)
  tovani_tool(getcap_tool getcap libcap2-bin)
  execute_process(COMMAND ${getent_tool} group ${group} OUTPUT_QUIET RESULT_VARIABLE missing)
  if(NOT missing EQUAL 0)
    tovani_run(${groupadd_tool} --system ${group})
    message(STATUS "Created the system group ${group}")
  endif()
endif()

# The provider: staged beside its place, then moved there in one step.
set(provider "$ENV{DESTDIR}${TOVANI_PRIVILEGED_PROVIDER}")
get_filename_component(provider_folder "${provider}" DIRECTORY)
tovani_make_folder("${provider_folder}")
set(staged "${provider_folder}/.tovani-tunnel.new")
file(REMOVE "${staged}")
file(COPY_FILE "${TOVANI_PROVIDER_BUILT}" "${staged}")
if(NOT staging)
  # Ownership first: changing it would drop the capability.
  tovani_run(${chown_tool} root:${group} "${staged}")
endif()
file(CHMOD "${staged}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
if(NOT staging)
  execute_process(COMMAND ${setcap_tool} cap_net_admin=ep "${staged}" RESULT_VARIABLE result
                  ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    file(REMOVE "${staged}")
    message(FATAL_ERROR "setcap failed, nothing was installed: ${error}")
  endif()
endif()
file(RENAME "${staged}" "${provider}")
if(NOT staging)
  execute_process(COMMAND ${getcap_tool} "${provider}" OUTPUT_VARIABLE granted)
  if(NOT granted MATCHES "cap_net_admin[=+]ep")
    file(REMOVE "${provider}")
    message(FATAL_ERROR "${provider} did not keep its capability (does the file system keep "
                        "file capabilities?); it was removed again")
  endif()
endif()
if(staging)
  message(STATUS "Staged: ${provider} (0750)")
else()
  message(STATUS "Installed: ${provider} (root:${group}, 0750, cap_net_admin=ep)")
endif()

# The setting that names the engine, by its path with every link resolved (the
# provider follows none).
file(REAL_PATH "${TOVANI_ENGINE_PROGRAM}" engine)
if(NOT EXISTS "${engine}")
  message(WARNING "The engine ${engine} is not installed yet: put an Xray-compatible program "
                  "there (root's, mode 0755) before connecting, or configure the build with "
                  "-DTOVANI_ENGINE_PROGRAM=<path> and install again.")
else()
  # The provider hands its capability to no interpreter (see docs/ARCHITECTURE.md#privilege).
  file(READ "${engine}" engine_start LIMIT 4 HEX)
  if(NOT engine_start STREQUAL "7f454c46")
    message(WARNING "The engine ${engine} is not a compiled (ELF) program; a script or anything "
                    "else is refused by the privileged provider: name the engine program itself.")
  endif()
endif()
set(setting "$ENV{DESTDIR}${TOVANI_ENGINE_SETTING_FILE}")
get_filename_component(setting_folder "${setting}" DIRECTORY)
tovani_make_folder("${setting_folder}")
file(WRITE "${setting}.new" "${engine}\n")
if(NOT staging)
  tovani_run(${chown_tool} root:root "${setting}.new")
endif()
file(CHMOD "${setting}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${setting}.new" "${setting}")
message(STATUS "Installed: ${setting} (the engine: ${engine})")

# The machine-wide owner folder: made again at every boot (it is under /run) by
# systemd-tmpfiles, and now. Mode 0750: the group reaches the lock, and nobody but
# root adds anything to it.
set(tmpfiles "$ENV{DESTDIR}${TOVANI_TMPFILES_FILE}")
get_filename_component(tmpfiles_folder "${tmpfiles}" DIRECTORY)
tovani_make_folder("${tmpfiles_folder}")
file(WRITE "${tmpfiles}.new"
     "# The Tovani tunnel's owner lock, one owner per machine.\n"
     "d ${TOVANI_NETWORK_OWNER_FOLDER} 0750 root ${group} -\n")
if(NOT staging)
  tovani_run(${chown_tool} root:root "${tmpfiles}.new")
endif()
file(CHMOD "${tmpfiles}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${tmpfiles}.new" "${tmpfiles}")
message(STATUS "Installed: ${tmpfiles}")
if(NOT staging)
  find_program(tmpfiles_tool systemd-tmpfiles PATHS ${system_folders} NO_DEFAULT_PATH NO_CACHE)
  if(tmpfiles_tool)
    tovani_run(${tmpfiles_tool} --create "${tmpfiles}")
  else()
    tovani_tool(chmod_tool chmod coreutils)
    file(MAKE_DIRECTORY "${TOVANI_NETWORK_OWNER_FOLDER}")
    tovani_run(${chown_tool} root:${group} "${TOVANI_NETWORK_OWNER_FOLDER}")
    tovani_run(${chmod_tool} 0750 "${TOVANI_NETWORK_OWNER_FOLDER}")
  endif()
  get_filename_component(owner_parent "${TOVANI_NETWORK_OWNER_FOLDER}" DIRECTORY)
  tovani_check_root_folders("${owner_parent}")
  # Earlier versions let members write records there; nothing in it is read
  # any more. find walks any depth without following links.
  tovani_tool(find_tool find findutils)
  tovani_run(${find_tool} "${TOVANI_NETWORK_OWNER_FOLDER}" -xdev -mindepth 1 -delete)
  message(STATUS "Made: ${TOVANI_NETWORK_OWNER_FOLDER} (root:${group}, 0750)")
endif()

# The user who ran sudo may run the tunnel.
set(user "$ENV{SUDO_USER}")
if(NOT staging AND NOT user STREQUAL "" AND NOT user STREQUAL "root")
  execute_process(COMMAND ${id_tool} -nG "${user}" OUTPUT_VARIABLE groups)
  if(NOT " ${groups} " MATCHES "[ \n]${group}[ \n]")
    tovani_tool(usermod_tool usermod passwd)
    tovani_run(${usermod_tool} -aG ${group} "${user}")
    message(STATUS "Added ${user} to the group ${group}: log in again for it to take effect")
  endif()
endif()
