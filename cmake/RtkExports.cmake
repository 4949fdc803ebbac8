# rtk_header_exports(<header> <out-var>): the functions a public header
# exports, one per line starting with RTKHOST_API, in header order.
function(rtk_header_exports header out)
  file(STRINGS ${header} _lines REGEX "^RTKHOST_API ")
  set(_names "")
  foreach(_line ${_lines})
    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)\\(" _match "${_line}")
    list(APPEND _names ${CMAKE_MATCH_1})
  endforeach()
  set(${out} ${_names} PARENT_SCOPE)
endfunction()

# The public headers, in the order their exports are listed.
set(RTKHOST_PUBLIC_HEADERS rtkhost.h rtkhost_session.h)

# rtk_public_exports(<dir> <out-var>): the functions of every public header
# in <dir>.
function(rtk_public_exports dir out)
  set(_all "")
  foreach(_header ${RTKHOST_PUBLIC_HEADERS})
    rtk_header_exports(${dir}/${_header} _names)
    list(APPEND _all ${_names})
  endforeach()
  set(${out} ${_all} PARENT_SCOPE)
endfunction()
