# Assembles the bridge's payload archive dependencies.zip from two tool distributions.
#
#   cmake -DOPENOCD_DIR=<OpenOCD for ESP32 folder> -DGDB_DIR=<GDB for Xtensa folder>
#         -DOUTPUT=<path of dependencies.zip> -P packaging/make_payload.cmake
#
# The archive holds the two folders as openocd-esp32/ and xtensa-esp-elf-gdb/ whatever their
# names on disk, with the Unix permission bits of every file, so a GDB packed on Linux or macOS
# stays executable after the bridge unpacks it. Script mode keeps this usable on Windows, where
# no shell or zip program can be assumed.
cmake_minimum_required(VERSION 3.25)

set(GDB_PROGRAM "bin/xtensa-esp32-elf-gdb")

function(refuse)
    string(JOIN "" why ${ARGN})
    message(FATAL_ERROR "make_payload: ${why}\n"
        "Usage: cmake -DOPENOCD_DIR=<folder> -DGDB_DIR=<folder> -DOUTPUT=<dependencies.zip> "
        "-P make_payload.cmake")
endfunction()

foreach(variable OPENOCD_DIR GDB_DIR OUTPUT)
    if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
        refuse("${variable} is not set.")
    endif()
endforeach()

# Relative arguments are taken from the caller's working folder, as script mode does.
foreach(variable OPENOCD_DIR GDB_DIR OUTPUT)
    get_filename_component(${variable} "${${variable}}" ABSOLUTE)
endforeach()

foreach(variable OPENOCD_DIR GDB_DIR)
    if(NOT IS_DIRECTORY "${${variable}}")
        refuse("${variable} \"${${variable}}\" is not a folder.")
    endif()
endforeach()

# The bridge starts exactly this program; an archive without it installs but cannot debug.
set(gdb_found FALSE)
foreach(suffix "" ".exe")
    if(EXISTS "${GDB_DIR}/${GDB_PROGRAM}${suffix}" AND NOT IS_DIRECTORY "${GDB_DIR}/${GDB_PROGRAM}${suffix}")
        set(gdb_found TRUE)
    endif()
endforeach()
if(NOT gdb_found)
    refuse("\"${GDB_DIR}\" holds no ${GDB_PROGRAM} (nor ${GDB_PROGRAM}.exe), the GDB that "
        "debug-bridge starts. GDB_DIR must be the top folder of the GDB for Xtensa distribution "
        "(the one with bin/ in it).")
endif()

get_filename_component(output_folder "${OUTPUT}" DIRECTORY)
set(staging "${OUTPUT}.staging")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${staging}" "${output_folder}")

# Copies keep the permission bits and symlinks; the archive's top-level names come from here.
file(COPY "${OPENOCD_DIR}/" DESTINATION "${staging}/openocd-esp32")
file(COPY "${GDB_DIR}/" DESTINATION "${staging}/xtensa-esp-elf-gdb")

# debug-bridge installs a symlink only when its target stays in the link's own folder or below
# (relative, without ".."), so that nothing it unpacks can point outside its dependencies
# folder; it refuses a whole archive with any other link, and would then refuse to start every
# time. Such links are refused here, before an archive is written.
function(link_refusal target out)
    set(why "")
    if(target MATCHES "^[/\\\\]" OR target MATCHES "^[A-Za-z]:")
        set(why "is absolute")
    else()
        string(REPLACE "\\" "/" parts "${target}")
        string(REPLACE "/" ";" parts "${parts}")
        if(".." IN_LIST parts)
            set(why "climbs out of its folder with \"..\"")
        endif()
    endif()
    set(${out} "${why}" PARENT_SCOPE)
endfunction()

# Counted the way the archive stores them: a symlink is a member whose content is its target.
file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE "${staging}" "${staging}/*")
set(file_count 0)
set(byte_count 0)
set(bad_links "")
foreach(member IN LISTS members)
    if(IS_SYMLINK "${staging}/${member}")
        file(READ_SYMLINK "${staging}/${member}" target)
        string(LENGTH "${target}" size)
        link_refusal("${target}" why)
        if(why)
            # Named as on disk, where the user can change it.
            string(REGEX REPLACE "^openocd-esp32/" "${OPENOCD_DIR}/" on_disk "${member}")
            string(REGEX REPLACE "^xtensa-esp-elf-gdb/" "${GDB_DIR}/" on_disk "${on_disk}")
            string(APPEND bad_links "  ${on_disk} -> ${target} (${why})\n")
        endif()
    else()
        file(SIZE "${staging}/${member}" size)
    endif()
    math(EXPR file_count "${file_count} + 1")
    math(EXPR byte_count "${byte_count} + ${size}")
endforeach()
if(bad_links)
    file(REMOVE_RECURSE "${staging}")
    message(FATAL_ERROR "make_payload: these symlinks point outside their own folder, and "
        "debug-bridge refuses to install an archive that holds them:\n${bad_links}"
        "Replace each with a copy of the file it points to, or with a relative link to a file "
        "in its own folder or below, and pack again. No archive was written.")
endif()

# Member names are taken relative to the working folder, hence the run inside the staging folder.
file(REMOVE "${OUTPUT}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUTPUT}" --format=zip -- openocd-esp32 xtensa-esp-elf-gdb
    WORKING_DIRECTORY "${staging}"
    RESULT_VARIABLE status
    ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${staging}")
if(NOT status EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "make_payload: cannot write \"${OUTPUT}\": ${errors}")
endif()

file(SIZE "${OUTPUT}" archive_size)
message(STATUS "Packed ${file_count} files (${byte_count} bytes) into ${OUTPUT} "
    "(${archive_size} bytes)")
