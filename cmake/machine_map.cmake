# The machine's memory map and port numbers, defined here once.
#
# The guest sources, the build and the emulator all need the same numbers:
# where the CCP, the BDOS and the BIOS sit and how big they may grow, where
# the system image is loaded, which port is which, what a disk holds and
# how its files are laid out.  This
# file sets them as CMake variables (for z80_binary's ORG and MAX_SIZE), and
# writes them into
#   <build>/generated/machine_map.inc   included by guest/include/machine.inc
#   <build>/generated/machine_map.h     included by the C++ (src/io.h, disk.h, main)
#   <build>/generated/machine_map.sh    read by scripts/make-demo-disk
# so that a change here reaches them all.

set(MACHINE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

set(machine_inc_lines)
set(machine_h_lines)
set(machine_sh_lines)

# machine_hex(<var> <value> <digits>): <var> = value as 0x0000
function(machine_hex var value digits)
  math(EXPR v "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${v}" 2 -1 v)
  string(TOUPPER "${v}" v)
  string(LENGTH "${v}" n)
  while(n LESS digits)
    string(PREPEND v "0")
    math(EXPR n "${n} + 1")
  endwhile()
  set(${var} "0x${v}" PARENT_SCOPE)
endfunction()

# machine_constant(<name> <C++ type> <value> <comment>): a CMake variable,
# an assembler .equ, a C++ constexpr and a shell variable, all called <name>
macro(machine_constant name type value comment)
  if(${type} STREQUAL "uint8_t")
    machine_hex(${name} "${value}" 2)
  else()
    machine_hex(${name} "${value}" 4)
  endif()
  string(APPEND machine_inc_lines "${name}\t.equ\t${${name}}\t; ${comment}\n")
  string(APPEND machine_h_lines "constexpr ${type} ${name} = ${${name}};  // ${comment}\n")
  string(APPEND machine_sh_lines "${name}=${${name}}  # ${comment}\n")
endmacro()

macro(machine_section title)
  string(APPEND machine_inc_lines "\n; ${title}\n")
  string(APPEND machine_h_lines "\n// ${title}\n")
  string(APPEND machine_sh_lines "\n# ${title}\n")
endmacro()

# --- 64K CP/M 2.2 memory map: CCP, then BDOS, then BIOS up to 0xFFFF
machine_section("64K CP/M 2.2 memory map")
machine_constant(TPA_BASE      uint16_t 0x0100 "transient programs load and start here")
machine_constant(CCP_BASE      uint16_t 0xE400 "command processor")
machine_constant(CCP_SIZE      uint16_t 0x0800 "its room, and its padded image")
machine_constant(BDOS_BASE     uint16_t "${CCP_BASE} + ${CCP_SIZE}" "BDOS, right after the CCP")
machine_constant(BDOS_SIZE     uint16_t 0x0E00 "its room, and its padded image")
machine_constant(BDOS_ENTRY    uint16_t "${BDOS_BASE} + 6" "what the JP at 0x0005 jumps to")
machine_constant(BIOS_BASE     uint16_t "${BDOS_BASE} + ${BDOS_SIZE}" "BIOS jump table")
machine_constant(BIOS_SIZE     uint16_t "0x10000 - ${BIOS_BASE}" "BIOS, its tables and its RAM, to 0xFFFF")
machine_constant(SYSTEM_SIZE   uint16_t "${CCP_SIZE} + ${BDOS_SIZE}" "CCP + BDOS, as copied to the system tracks")
machine_constant(TPA_SIZE      uint16_t "${CCP_BASE} - ${TPA_BASE}" "the most a .COM program may load")

# --- the drives behind the disk controller: 8-inch single-density disks,
# the geometry of cpmtools' ibm-3740 format, which the BIOS describes to CP/M
machine_section("disk drives")
machine_constant(DSK_DRIVES        uint8_t  4   "drives, A: on")
machine_constant(DSK_TRACKS        uint8_t  77  "tracks on a disk, from 0")
machine_constant(DSK_SECTORS       uint8_t  26  "sectors on a track, from 1")
machine_constant(DSK_SECTOR_SIZE   uint16_t 128 "bytes in a sector")
machine_constant(DSK_SYSTEM_SECTOR uint8_t  2   "sector of track 0 the system image starts at")
math(EXPR last_drive "${DSK_DRIVES} - 1")
math(EXPR last_track "${DSK_TRACKS} - 1")
math(EXPR sectors "${DSK_SECTORS}")

# --- the disk format on them, ibm-3740 as cpmtools knows it: the BIOS's DPB
# and skew table, and the emulator's own file system (src/cpmfs), follow
# from these
machine_section("disk format")
machine_constant(DSK_RESERVED_TRACKS uint8_t  2    "system tracks before the directory")
machine_constant(DSK_BLOCK_SIZE      uint16_t 1024 "bytes in an allocation block")
machine_constant(DSK_DIR_ENTRIES     uint8_t  64   "directory entries, in the first blocks")
machine_constant(DSK_SKEW_FACTOR     uint8_t  6    "physical sectors from one logical sector to the next")
# the block shift (BSH): a block is 128 << shift bytes
math(EXPR block_size "${DSK_BLOCK_SIZE}")
set(shift 0)
set(size 128)
while(size LESS block_size)
  math(EXPR shift "${shift} + 1")
  math(EXPR size "${size} * 2")
endwhile()
if(NOT size EQUAL block_size)
  message(FATAL_ERROR "machine map: DSK_BLOCK_SIZE must be 128 times a power of two")
endif()
machine_constant(DSK_BLOCK_SHIFT     uint8_t  ${shift} "a block is 128 << this many bytes")
# The skew table: logical sector (index) to physical sector (from 1).  Each
# logical sector lies the skew factor on from the one before, and where that
# sector is taken already, on the next free one.
set(skew)
set(taken)
set(physical 0)
foreach(logical RANGE 1 ${sectors})
  list(FIND taken ${physical} seen)
  while(NOT seen EQUAL -1)
    math(EXPR physical "(${physical} + 1) % ${sectors}")
    list(FIND taken ${physical} seen)
  endwhile()
  list(APPEND taken ${physical})
  math(EXPR one_based "${physical} + 1")
  list(APPEND skew ${one_based})
  math(EXPR physical "(${physical} + ${DSK_SKEW_FACTOR}) % ${sectors}")
endforeach()
string(REPLACE ";" ", " skew_row "${skew}")
string(APPEND machine_inc_lines "\t.macro\tDSK_SKEW_TABLE\t; the skew table, a byte per logical sector\n")
string(APPEND machine_inc_lines "\t.byte\t${skew_row}\n")
string(APPEND machine_inc_lines "\t.endm\n")
string(APPEND machine_h_lines "constexpr uint8_t DSK_SKEW_TABLE[DSK_SECTORS] = {${skew_row}};  // logical to physical sector\n")

# --- ports
machine_section("console ports")
machine_constant(PORT_CON_STATUS uint8_t 0x00 "IN: 0xFF key waiting, 0x00 none")
machine_constant(PORT_CON_DATA   uint8_t 0x01 "IN: next key (blocks); OUT: character")

# --- the printer, the punch and the reader (CP/M's LST:, PUN: and RDR:):
# host files or commands chosen when cpmbox starts (src/devices.h).  The
# printer always takes a byte, since cpmbox buffers it; the reader waits for
# its next byte, and at its end gives RDR_END for ever.
machine_section("printer, punch and reader")
machine_constant(PORT_LST_DATA   uint8_t 0x02 "OUT: a byte for the printer")
machine_constant(PORT_LST_STATUS uint8_t 0x03 "IN: 0xFF the printer takes a byte")
machine_constant(PORT_PUN_DATA   uint8_t 0x04 "OUT: a byte for the punch")
machine_constant(PORT_RDR_STATUS uint8_t 0x05 "IN: 0xFF a read gives a byte at once, 0x00 it would wait")
machine_constant(PORT_RDR_DATA   uint8_t 0x06 "IN: the reader's next byte (waits for it)")
machine_constant(RDR_END         uint8_t 0x1A "what the reader gives after its last byte, and without a file")

# --- the disk controller
machine_section("disk controller ports")
machine_constant(PORT_DSK_SELECT uint8_t 0x10 "OUT: drive 0-${last_drive}")
machine_constant(PORT_DSK_TRACK  uint8_t 0x11 "OUT: track 0-${last_track}")
machine_constant(PORT_DSK_SECTOR uint8_t 0x12 "OUT: sector 1-${sectors}")
machine_constant(PORT_DSK_DMA_LO uint8_t 0x13 "OUT: transfer address, low byte")
machine_constant(PORT_DSK_DMA_HI uint8_t 0x14 "OUT: transfer address, high byte")
machine_constant(PORT_DSK_CMD    uint8_t 0x15 "OUT: DSK_CMD_*; IN: DSK_STATUS_*")
machine_constant(DSK_CMD_READ    uint8_t 1 "the sector to memory at the transfer address")
machine_constant(DSK_CMD_WRITE   uint8_t 2 "memory at the transfer address to the sector")
machine_constant(DSK_STATUS_OK     uint8_t 0 "the last command was done")
machine_constant(DSK_STATUS_FAILED uint8_t 1 "no such drive, track or sector, or a host error")

# --- the BIOS tells the machine it is warm-booting, so that folder drives
# save the guest's changes and read their folders again
machine_section("warm-boot notice")
machine_constant(PORT_WBOOT_NOTICE uint8_t 0x16 "OUT: the BIOS is warm-booting; any value")

set(machine_inc_text "; Generated by CMake from cmake/machine_map.cmake: edit that file.
; The memory map, the disks and the ports, the same numbers the emulator is built with.
${machine_inc_lines}")
set(machine_h_text "// Generated by CMake from cmake/machine_map.cmake: edit that file.
// The memory map, the disks and the ports, the same numbers the guest is assembled with.
#pragma once

#include <cstdint>
${machine_h_lines}")
set(machine_sh_text "# Generated by CMake from cmake/machine_map.cmake: edit that file.
# The memory map, the disks and the ports, for the build's shell scripts.
${machine_sh_lines}")

# file(CONFIGURE) writes only when the text changes, so a new configure
# does not rebuild every guest image and every C++ file.
file(CONFIGURE OUTPUT ${MACHINE_GENERATED_DIR}/machine_map.inc CONTENT "${machine_inc_text}" @ONLY)
file(CONFIGURE OUTPUT ${MACHINE_GENERATED_DIR}/machine_map.h CONTENT "${machine_h_text}" @ONLY)
file(CONFIGURE OUTPUT ${MACHINE_GENERATED_DIR}/machine_map.sh CONTENT "${machine_sh_text}" @ONLY)
set(MACHINE_MAP_INC ${MACHINE_GENERATED_DIR}/machine_map.inc)
set(MACHINE_MAP_SH ${MACHINE_GENERATED_DIR}/machine_map.sh)
