# The multipart/form-data reader of uploads: the boundary from a Content-Type
# line and the parts of the body after it, with the usual and with tight limits.
corvanta_fuzz(multipart_form_fuzz SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/multipart_form_fuzz.cpp
  ${CORVANTA_ROOT}/src/legacy_api/multipart_form.cpp
  ${CORVANTA_ROOT}/src/lib/api_error.cpp
  ${CORVANTA_ROOT}/src/lib/white_space.cpp)
