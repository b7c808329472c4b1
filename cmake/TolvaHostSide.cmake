# Host-side targets, and the outside parts we supply (COMSupport, the FFmpeg plug-ins), are built
# as a host or a plug-in outside the tree builds: from the public headers and the installed
# targets alone.
#
# tolva_check_host_side(<targets...>) checks both halves:
# - links, now: every target that one of them links is one of them, an installed target
#   (Tolva::headers, Tolva::Log) or from outside the tree (imported); so what they bring
#   along is checked as well;
# - includes, as the test host_side_includes after the build: no object of theirs has read a
#   header of the tree outside include/, the target's own folder, the folders of the host-side
#   targets it links and ffmpeg_common/
#   (TolvaIncludeCheck.cmake).
# Two pieces of the tree are not the converter's and may be built in: tolva_av_common, the
# header-only FFmpeg helpers (ffmpeg_common/) that the decoder sources share with our FFmpeg
# plug-ins, and tolva_ffmpeg_tsan, ThreadSanitizer suppressions for the FFmpeg libraries.
function(tolva_check_host_side)
    set(allowed ${ARGN} tolva_headers Tolva_Log tolva_av_common tolva_ffmpeg_tsan)
    set(rules "")
    foreach(target IN LISTS ARGN)
        _tolva_check_links(${target} "${allowed}")
        get_target_property(folder ${target} SOURCE_DIR)
        # A host program built on another host-side library (tolva-web on tolva-convert's
        # core) reads that library's headers too.
        get_target_property(links ${target} LINK_LIBRARIES)
        foreach(link IN LISTS links)
            if(TARGET ${link} AND link IN_LIST ARGN)
                get_target_property(linked ${link} SOURCE_DIR)
                string(APPEND folder "|${linked}")
            endif()
        endforeach()
        list(APPEND rules "${target}=${folder}|${PROJECT_SOURCE_DIR}/ffmpeg_common")
    endforeach()
    tolva_include_test(host_side_includes "host-side targets" ${rules})
endfunction()

# Each host-side target's own links; the installed libraries' insides are theirs.
function(_tolva_check_links target allowed)
    get_target_property(type ${target} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${target} LINK_LIBRARIES)
        if(direct)
            list(APPEND links ${direct})
        endif()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
        list(APPEND links ${interface})
    endif()
    foreach(item IN LISTS links)
        # $<LINK_ONLY:x> and the like name their library inside.
        string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" item "${item}")
        if(NOT TARGET "${item}")
            continue()  # a system library or a flag
        endif()
        get_target_property(aliased ${item} ALIASED_TARGET)
        if(aliased)
            set(item ${aliased})
        endif()
        get_target_property(imported ${item} IMPORTED)
        if(imported)
            continue()
        endif()
        if(NOT item IN_LIST allowed)
            message(FATAL_ERROR "host-side target ${target} links the converter's private "
                                "library ${item}")
        endif()
    endforeach()
endfunction()
