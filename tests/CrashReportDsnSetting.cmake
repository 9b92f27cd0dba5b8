# The crash-report DSN setting at configure time: cmake/Settings.cmake, included by a small project of its own for
# each case, accepts the one form the product sends to and stops with a message for every other.
# Run as: cmake -DSOURCE_DIR=<source tree> -DWORK_DIR=<scratch folder> -P CrashReportDsnSetting.cmake

cmake_minimum_required(VERSION 3.22)

set(key "5b0e2c7a91d34f6e8a1c0b9d7e6f4a32")

# host;project id;"ok" or "refused"
set(cases
    "crash.marvane.com|26|ok"
    "localhost|7|ok"
    "${key}:secret@crash.marvane.com|26|refused"
    "user@crash.marvane.com|26|refused"
    "crash.marvane.com:9000|26|refused"
    "crash.marvane.com/prefix|26|refused"
    "https://crash.marvane.com|26|refused"
    "|26|refused"
    "-crash.marvane.com|26|refused"
    "crash.marvane.com|a/26|refused"
    "crash.marvane.com|26/|refused"
    "crash.marvane.com||refused")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/project")
file(WRITE "${WORK_DIR}/project/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.22)\n"
    "project(DsnSetting VERSION 1.2.103 LANGUAGES NONE)\n"
    "include(\"${SOURCE_DIR}/cmake/Settings.cmake\")\n"
    "message(STATUS \"DSN: \${KESTRIX_CRASH_REPORT_DSN}\")\n")

set(passed 0)
set(failed 0)
set(index 0)

foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 host)
    list(GET fields 1 project)
    list(GET fields 2 expected)
    math(EXPR index "${index} + 1")

    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${WORK_DIR}/project" -B "${WORK_DIR}/build-${index}"
                "-DKESTRIX_CRASH_SERVER_HOST=${host}" "-DKESTRIX_CRASH_PROJECT_ID=${project}"
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE errors
        TIMEOUT 60)

    if(expected STREQUAL "ok")
        set(good FALSE)
        if(result EQUAL 0 AND output MATCHES "DSN: https://${key}@${host}/${project}\n")
            set(good TRUE)
        endif()
    else()
        set(good FALSE)
        # CMake wraps the message's lines.
        string(REGEX REPLACE "[ \n]+" " " message "${errors}")
        if(NOT result EQUAL 0 AND message MATCHES "is not of the form https://<32 hexadecimal digits>@<host>/<project number>")
            set(good TRUE)
        endif()
    endif()

    if(good)
        math(EXPR passed "${passed} + 1")
    else()
        math(EXPR failed "${failed} + 1")
        message("FAILED: host \"${host}\", project \"${project}\": expected ${expected}, exit ${result}\n${output}${errors}")
    endif()
endforeach()

message("${passed} passed, ${failed} failed")

if(failed GREATER 0)
    message(FATAL_ERROR "the DSN setting let a wrong form through or refused the right one")
endif()
