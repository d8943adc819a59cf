# Install-time script of a Windows cross build: puts every DLL that a program loads beside it.
#
#   PROGRAM          the installed .exe
#   PLUGINS          Qt plugins as SUBFOLDER=FILE, installed into that subfolder of the program's
#   DLL_FOLDERS      where the DLLs are found (Qt's bin, the libraries' bin, the compiler's runtime)
#   WINDOWS_OBJDUMP  objdump for PE files (MinGW's)
#   WINDOWS_STRIP    strip for PE files; used when the install strips (cmake --install --strip,
#                    cpack), so that the copied DLLs lose their symbols as the programs do
#
# It follows the import tables (objdump -p, "DLL Name:") from the program and the plugins, copies
# each DLL it finds in DLL_FOLDERS and follows that one too. An import found in none of them is a
# DLL of Windows itself (KERNEL32.dll, USER32.dll, ...) and stays out.

# Install scripts run in script mode, where no policy is set (IN_LIST, POP_FRONT need them).
cmake_policy(VERSION 3.25)

get_filename_component(program_folder "${PROGRAM}" DIRECTORY)

function(dll_imports file out)
    execute_process(COMMAND "${WINDOWS_OBJDUMP}" -p "${file}" OUTPUT_VARIABLE dump
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${WINDOWS_OBJDUMP} cannot read ${file}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
    set(names "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "DLL Name: " "" name "${line}")
        string(STRIP "${name}" name)
        list(APPEND names "${name}")
    endforeach()
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Strips an installed copy, never the file in the cache it came from.
function(strip_installed file)
    if(CMAKE_INSTALL_DO_STRIP AND WINDOWS_STRIP)
        execute_process(COMMAND "${WINDOWS_STRIP}" --strip-unneeded "${file}"
            RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "${WINDOWS_STRIP} cannot strip ${file}")
        endif()
    endif()
endfunction()

function(find_dll name out)
    set(${out} "" PARENT_SCOPE)
    foreach(folder IN LISTS DLL_FOLDERS)
        if(EXISTS "${folder}/${name}")
            set(${out} "${folder}/${name}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
endfunction()

set(pending "${PROGRAM}")
foreach(plugin IN LISTS PLUGINS)
    string(REPLACE "=" ";" parts "${plugin}")
    list(GET parts 0 subfolder)
    list(GET parts 1 file)
    file(INSTALL "${file}" DESTINATION "${program_folder}/${subfolder}")
    get_filename_component(name "${file}" NAME)
    strip_installed("${program_folder}/${subfolder}/${name}")
    list(APPEND pending "${program_folder}/${subfolder}/${name}")
endforeach()

set(seen "")
set(system_dlls "")
while(pending)
    list(POP_FRONT pending file)
    dll_imports("${file}" imports)
    foreach(name IN LISTS imports)
        string(TOLOWER "${name}" key)
        if(key IN_LIST seen)
            continue()
        endif()
        list(APPEND seen "${key}")
        find_dll("${name}" found)
        if(found)
            file(INSTALL "${found}" DESTINATION "${program_folder}")
            get_filename_component(installed_name "${found}" NAME)
            strip_installed("${program_folder}/${installed_name}")
            list(APPEND pending "${found}")
        else()
            list(APPEND system_dlls "${name}")
        endif()
    endforeach()
endwhile()
list(SORT system_dlls CASE INSENSITIVE)
string(REPLACE ";" " " system_dlls "${system_dlls}")
message(STATUS "Left to Windows: ${system_dlls}")
