# Guest code is assembled with the GNU Z80 assembler from binutils-z80 and
# turned into raw memory images: one .text section linked at the load
# address, then objcopy -O binary.
find_program(Z80_AS z80-unknown-coff-as REQUIRED)
find_program(Z80_LD z80-unknown-coff-ld REQUIRED)
find_program(Z80_OBJCOPY z80-unknown-coff-objcopy REQUIRED)

# z80_binary(<target>
#            ORG <load address>          e.g. 0xFA00
#            OUTPUT <file>               the raw image
#            SOURCES <file.s>...
#            [MAX_SIZE <bytes>]          the build fails if the image grows past it
#            [PAD]                       pad the image with zeros to exactly MAX_SIZE
#            [INCLUDE_DIRS <dir>...]     searched by .include
#                                        (after the generated machine_map.inc's)
#            [DEPENDS <file>...])        included files, so edits rebuild the image
function(z80_binary target)
  cmake_parse_arguments(Z "PAD" "ORG;MAX_SIZE;OUTPUT" "SOURCES;INCLUDE_DIRS;DEPENDS" ${ARGN})
  if(NOT Z_ORG OR NOT Z_OUTPUT OR NOT Z_SOURCES)
    message(FATAL_ERROR "z80_binary(${target}): ORG, OUTPUT and SOURCES are required")
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir)
  file(MAKE_DIRECTORY ${work})
  set(incs -I ${MACHINE_GENERATED_DIR})
  foreach(dir ${Z_INCLUDE_DIRS})
    list(APPEND incs -I ${dir})
  endforeach()
  set(objects)
  foreach(src ${Z_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME_WE)
    set(obj ${work}/${base}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${Z80_AS} -march=z80 ${incs} -o ${obj} ${abs}
      DEPENDS ${abs} ${Z_DEPENDS} ${MACHINE_MAP_INC}
      COMMENT "Assembling ${src}" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(steps
    COMMAND ${Z80_LD} -Ttext=${Z_ORG} -o ${work}/${target}.coff ${objects}
    COMMAND ${Z80_OBJCOPY} -O binary -j .text ${work}/${target}.coff ${Z_OUTPUT})
  if(Z_MAX_SIZE)
    list(APPEND steps COMMAND ${CMAKE_COMMAND} -DFILE=${Z_OUTPUT} -DMAX_SIZE=${Z_MAX_SIZE}
      -P ${PROJECT_SOURCE_DIR}/cmake/check_size.cmake)
    if(Z_PAD)
      math(EXPR pad_bytes "${Z_MAX_SIZE}")
      list(APPEND steps COMMAND truncate -s ${pad_bytes} ${Z_OUTPUT})
    endif()
  endif()
  add_custom_command(OUTPUT ${Z_OUTPUT} ${steps}
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/cmake/check_size.cmake
    COMMENT "Linking ${Z_OUTPUT} at ${Z_ORG}" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${Z_OUTPUT})
endfunction()
