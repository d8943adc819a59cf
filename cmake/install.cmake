# Install layout and the ZIP package (cmake --install, cpack):
#
#   <prefix>/debug-bridge/debug-bridge            the bridge works in its own folder:
#   <prefix>/debug-bridge/allowed_origins.txt       its settings files and
#   <prefix>/debug-bridge/bridge_settings.txt
#   <prefix>/debug-bridge/dependencies.zip          the payload it unpacks on its first start
#   <prefix>/flashing-utility/bin/flashing-utility  the utility keeps dependencies/ and data/
#                                                   one level above its program folder
#
# The payload is not built here: make it with packaging/make_payload.cmake and name it at
# configure time. Without one the bridge still installs, and the user drops dependencies.zip
# (or an unpacked dependencies/ folder) beside it.

set(DEBUG_BRIDGE_PAYLOAD "" CACHE FILEPATH
    "dependencies.zip to ship beside debug-bridge (made by packaging/make_payload.cmake)")

set(BRIDGE_INSTALL_DIR debug-bridge)
set(UTILITY_INSTALL_DIR flashing-utility/bin)

install(TARGETS debug-bridge RUNTIME DESTINATION ${BRIDGE_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/debug_bridge/allowed_origins.txt
    ${PROJECT_SOURCE_DIR}/debug_bridge/bridge_settings.txt
    DESTINATION ${BRIDGE_INSTALL_DIR})
if(DEBUG_BRIDGE_PAYLOAD)
    if(NOT EXISTS "${DEBUG_BRIDGE_PAYLOAD}" OR IS_DIRECTORY "${DEBUG_BRIDGE_PAYLOAD}")
        message(FATAL_ERROR "DEBUG_BRIDGE_PAYLOAD \"${DEBUG_BRIDGE_PAYLOAD}\" is no file. Make "
            "one with packaging/make_payload.cmake or leave the setting empty.")
    endif()
    # The bridge looks for exactly this name, whatever the file was called when it was made.
    install(FILES "${DEBUG_BRIDGE_PAYLOAD}" DESTINATION ${BRIDGE_INSTALL_DIR}
        RENAME dependencies.zip)
else()
    message(STATUS "No DEBUG_BRIDGE_PAYLOAD given: debug-bridge is installed without "
        "dependencies.zip")
endif()

install(TARGETS flashing-utility RUNTIME DESTINATION ${UTILITY_INSTALL_DIR})

if(WIN32)
    # Windows finds DLLs beside the program, so each program folder gets its own copy of Qt (with
    # the platform plugin, without which no window opens) and of the compiler's runtime.
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_LIBS_SKIP TRUE)
    include(InstallRequiredSystemLibraries)
    if(TARGET Qt6::windeployqt)
        set(windeployqt "$<TARGET_FILE:Qt6::windeployqt>")
    else()
        find_program(windeployqt windeployqt
            HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" "${QT6_INSTALL_PREFIX}/tools/Qt6/bin")
    endif()
    if(NOT windeployqt AND NOT CMAKE_CROSSCOMPILING)
        message(FATAL_ERROR "windeployqt not found: it comes with Qt for Windows (vcpkg installs "
            "it into tools/Qt6/bin). Install Qt's tools or point CMAKE_PROGRAM_PATH at them.")
    endif()
    if(windeployqt)
        set(deploy_method windeployqt)
    else()
        # A cross build has no windeployqt (Qt 6.4 has none for a Linux host): the install step
        # follows each program's DLL imports itself (cmake/install_windows_dlls.cmake).
        set(deploy_method imports)
        find_program(WINDOWS_OBJDUMP NAMES ${MINGW_TRIPLET}-objdump x86_64-w64-mingw32-objdump
            objdump REQUIRED)
        find_program(WINDOWS_STRIP NAMES ${MINGW_TRIPLET}-strip x86_64-w64-mingw32-strip)
        get_target_property(qt_platform_plugin Qt6::QWindowsIntegrationPlugin LOCATION)
        set(qt_plugins "platforms=${qt_platform_plugin}")
        if(TARGET Qt6::QWindowsVistaStylePlugin)
            get_target_property(qt_style_plugin Qt6::QWindowsVistaStylePlugin LOCATION)
            list(APPEND qt_plugins "styles=${qt_style_plugin}")
        endif()
        # Where the DLLs come from: Qt, the other libraries' prefixes, the compiler's runtime.
        set(dll_folders "${QT6_INSTALL_PREFIX}/bin")
        foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
            list(APPEND dll_folders "${prefix}/bin")
        endforeach()
        foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
            if(IS_ABSOLUTE "${runtime_path}")
                get_filename_component(runtime_folder "${runtime_path}" DIRECTORY)
                list(APPEND dll_folders "${runtime_folder}")
            endif()
        endforeach()
        list(REMOVE_DUPLICATES dll_folders)
    endif()
    foreach(program debug-bridge flashing-utility)
        if(program STREQUAL "debug-bridge")
            set(folder ${BRIDGE_INSTALL_DIR})
        else()
            set(folder ${UTILITY_INSTALL_DIR})
        endif()
        if(CMAKE_INSTALL_SYSTEM_RUNTIME_LIBS)
            install(PROGRAMS ${CMAKE_INSTALL_SYSTEM_RUNTIME_LIBS} DESTINATION ${folder})
        endif()
        if(deploy_method STREQUAL "windeployqt")
            install(CODE "
                execute_process(
                    COMMAND \"${windeployqt}\" --no-translations --no-compiler-runtime
                            --dir \"\${CMAKE_INSTALL_PREFIX}/${folder}\"
                            \"\${CMAKE_INSTALL_PREFIX}/${folder}/$<TARGET_FILE_NAME:${program}>\"
                    COMMAND_ERROR_IS_FATAL ANY)")
        else()
            install(CODE "
                set(WINDOWS_OBJDUMP \"${WINDOWS_OBJDUMP}\")
                set(WINDOWS_STRIP \"${WINDOWS_STRIP}\")
                set(PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${folder}/$<TARGET_FILE_NAME:${program}>\")
                set(PLUGINS \"${qt_plugins}\")
                set(DLL_FOLDERS \"${dll_folders}\")
                include(\"${PROJECT_SOURCE_DIR}/cmake/install_windows_dlls.cmake\")")
        endif()
    endforeach()
endif()

set(CPACK_PACKAGE_NAME "esp32-firmware-tools")
set(CPACK_PACKAGE_VENDOR "esp32-firmware-tools")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "debug-bridge and flashing-utility for ESP32 firmware")
set(CPACK_GENERATOR ZIP)
# The package carries the programs and DLLs without their symbols (the build folder keeps them).
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
