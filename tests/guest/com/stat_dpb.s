; SETDPB b0 b1 ... b14: the disk parameter block of the current drive
; (the BIOS's own, as function 31 gives it) replaced by the fifteen bytes
; given in hex, then a warm boot, after which every drive logs in with the
; new layout.  The STAT tests use it to show STAT other layouts on the same
; tracks: bigger blocks, more of them, two-byte block numbers.  Our BIOS
; shares one DPB between its drives, so the tests use drive A only.  A
; malformed tail leaves the DPB alone and says "DPB?".

        .include "cpm.inc"

DPB_BYTES       .equ    15

start:
        ld      sp,stack_top
        ld      hl,CMD_TAIL+1
        ld      de,bytes
        ld      b,DPB_BYTES
next_byte:
        call    skip_blanks
        call    hex_digit
        jr      c,malformed
        add     a,a
        add     a,a
        add     a,a
        add     a,a
        ld      c,a
        call    hex_digit
        jr      c,malformed
        or      c
        ld      (de),a
        inc     de
        djnz    next_byte
        call    skip_blanks
        or      a
        jr      nz,malformed

        ld      c,F_GETDPB
        call    BDOS
        ex      de,hl
        ld      hl,bytes
        ld      bc,DPB_BYTES
        ldir
        jp      WBOOT_VECTOR

malformed:
        ld      de,m_malformed
        call    pstr
        jp      WBOOT_VECTOR

; HL at the text: A = the first non-blank character
skip_blanks:
        ld      a,(hl)
        cp      ' '
        ret     nz
        inc     hl
        jr      skip_blanks

; A = the value of the hex digit at HL, HL past it; C if it is none
hex_digit:
        ld      a,(hl)
        inc     hl
        sub     '0'
        ret     c
        cp      10
        ccf
        ret     nc
        sub     'A' - '0'
        ret     c
        cp      6
        ccf
        ret     c
        add     a,10
        ret

        .include "conio.inc"

m_malformed:    .ascii  "\r\nDPB?$"
bytes:          .space  DPB_BYTES
                .space  64
stack_top:
