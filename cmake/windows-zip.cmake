# Makes the Windows zip: kestrin.exe, and the README and the licence as
# Windows text files (CR LF line ends).
#   cmake -DEXE=kestrin.exe -DREADME=README.md -DLICENSE=LICENSE -DSTAGE=dir
#         -DZIP=kestrin-x.y.z-windows-x64.zip -DDATE="<changelog date>"
#         -P windows-zip.cmake
#
# The zip is the same byte for byte wherever and whenever it is made: its
# entries are in name order, with no owner, no permissions of the build
# machine and one time stamp, SOURCE_DATE_EPOCH when it is set, else DATE
# (the date of the newest changelog entry, as "Thu, 24 Dec 2026 06:00:00
# +0000"). Python's zipfile writes it: cmake -E tar would store the builder's
# user and group ids, its file modes and the time in the local time zone.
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
find_program(KESTRIN_PYTHON NAMES python3 REQUIRED)
execute_process(
  COMMAND ${KESTRIN_PYTHON} -c [=[
import email.utils, os, sys, time, zipfile
zip_name, stage, date = sys.argv[1:4]
epoch = os.environ.get("SOURCE_DATE_EPOCH")
when = int(epoch) if epoch else int(email.utils.parsedate_to_datetime(date).timestamp())
# A zip time has no zone and counts in steps of two seconds; this is UTC.
stamp = time.gmtime(max(when, 315532800))[:6]
with zipfile.ZipFile(zip_name, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for name in sorted(os.listdir(stage)):
        entry = zipfile.ZipInfo(name, stamp)
        entry.create_system = 0  # made for DOS and Windows: no Unix modes
        entry.external_attr = 0x20  # the archive attribute, as Windows sets it
        entry.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, name), "rb") as f:
            z.writestr(entry, f.read(), compresslevel=9)
]=] "${ZIP}" "${STAGE}" "${DATE}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot make ${ZIP}")
endif()
