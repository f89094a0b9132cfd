# Turns every file under web/ into a byte array compiled into the program,
# with a table of {path, content type, bytes}. The generator runs at build
# time, so an edited page is picked up by the next build.
set(LUMO_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(LUMO_EMBED_OUT ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
file(GLOB_RECURSE LUMO_WEB_FILES CONFIGURE_DEPENDS ${LUMO_WEB_DIR}/*)
add_custom_command(
  OUTPUT ${LUMO_EMBED_OUT}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${LUMO_WEB_DIR} -DOUT=${LUMO_EMBED_OUT}
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
  DEPENDS ${LUMO_WEB_FILES} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
  COMMENT "Embedding web assets")
add_custom_target(lumo_embed DEPENDS ${LUMO_EMBED_OUT})
