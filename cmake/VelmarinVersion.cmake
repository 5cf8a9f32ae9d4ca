# The four numbers of the Windows version blocks (the executable's and its installer's): the
# release number's three parts and the build number; a part that is not a decimal number
# counts as 0, as the program itself reads them. Sets <prefix>_COMMAS ("1,0,0,27") and
# <prefix>_DOTS ("1.0.0.27") in the caller's scope.
function(velmarin_version_numbers prefix)
  string(REPLACE "." ";" parts "${VELMARIN_VERSAO}")
  list(LENGTH parts count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "VELMARIN_VERSAO must have three parts (x.y.z), not '${VELMARIN_VERSAO}'")
  endif()
  list(APPEND parts "${VELMARIN_BUILD}")
  set(numbers "")
  foreach(part IN LISTS parts)
    if(NOT part MATCHES "^[0-9]+$")
      set(part 0)
    endif()
    list(APPEND numbers ${part})
  endforeach()
  list(JOIN numbers "," commas)
  list(JOIN numbers "." dots)
  set(${prefix}_COMMAS "${commas}" PARENT_SCOPE)
  set(${prefix}_DOTS "${dots}" PARENT_SCOPE)
endfunction()
