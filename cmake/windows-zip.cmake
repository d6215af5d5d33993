# Makes the Windows zip: kestrin.exe, and the README and the licence as
# Windows text files (CR LF line ends).
#   cmake -DEXE=kestrin.exe -DREADME=README.md -DLICENSE=LICENSE -DSTAGE=dir
#         -DZIP=kestrin-x.y.z-windows-x64.zip -P windows-zip.cmake
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
foreach(entry "README.txt=${README}" "LICENSE.txt=${LICENSE}")
  string(REGEX MATCH "^([^=]*)=(.*)$" entry "${entry}")
  file(READ "${CMAKE_MATCH_2}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${STAGE}/${CMAKE_MATCH_1}" "${text}")
endforeach()
file(COPY "${EXE}" DESTINATION "${STAGE}")
file(REMOVE "${ZIP}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${ZIP}" --format=zip
                        kestrin.exe README.txt LICENSE.txt
                WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot make ${ZIP}")
endif()
