; System image for the BIOS tests: what BOOT leaves behind, the character
; devices, how much of the caller's stack each entry uses, and whether IX, IY
; and the alternate registers survive BIOS calls.  Expects four keys on the
; console: 0xC1 'z' 'q' 'w'.
;
; Output:
;   C=cc SP=ssss                 C and SP as BOOT entered us
;   P0=<8 bytes at 0x0000>
;   CONIN=aa CONST=ff CONIN=bb READER=rr LISTST=ll
;   DEPTH=<per entry: bytes of the caller's stack used, call included>
;   REGS=ix iy bc' de' hl' af'
        .include "bios_test.inc"

start:
        ld      (entry_sp),sp
        ld      a,c
        ld      (entry_c),a
        ld      sp,stack_top

        ld      hl,t_c
        call    pr_str
        ld      a,(entry_c)
        call    pr_hex8
        ld      hl,t_sp
        call    pr_str
        ld      hl,(entry_sp)
        call    pr_hex16
        call    pr_crlf

        ld      hl,t_p0
        call    pr_str
        ld      hl,0
        ld      b,8
        call    pr_bytes
        call    pr_crlf

        ; character devices; LIST and PUNCH must print nothing on the console
        ; CONIN first: once one key is in, the rest of the input (written
        ; at once) is waiting, so CONST must report it
        ld      hl,t_conin + 1           ; no leading blank
        call    pr_str
        call    BIOS_CONIN
        call    pr_hex8
        ld      hl,t_const
        call    pr_str
        call    BIOS_CONST
        call    pr_hex8
        ld      hl,t_conin
        call    pr_str
        call    BIOS_CONIN
        call    pr_hex8
        ld      c,'L'
        call    BIOS_LIST
        ld      c,'P'
        call    BIOS_PUNCH
        ld      hl,t_reader
        call    pr_str
        call    BIOS_READER
        call    pr_hex8
        ld      hl,t_listst
        call    pr_str
        call    BIOS_LISTST
        call    pr_hex8
        call    pr_crlf

        ; stack use of each entry, in jump-table order (CONOUT writes a '*')
        ld      hl,t_depth
        call    pr_str
        ld      ix,depth_list
depth_next:
        ld      l,(ix+0)
        ld      h,(ix+1)
        ld      a,h
        or      l
        jr      z,depth_done
        ld      e,(ix+2)
        ld      d,(ix+3)
        call    measure
        call    pr_space
        call    pr_hex8
        inc     ix
        inc     ix
        inc     ix
        inc     ix
        jr      depth_next
depth_done:
        call    pr_crlf

        ; registers the BIOS must leave alone
        ld      ix,0x1122
        ld      iy,0x3344
        ld      hl,0xBBC5
        push    hl
        pop     af
        ex      af,af'
        exx
        ld      bc,0x5566
        ld      de,0x7788
        ld      hl,0x99AA
        exx
        call    BIOS_CONST
        call    BIOS_CONIN
        ld      c,'.'
        call    BIOS_CONOUT
        ld      c,'L'
        call    BIOS_LIST
        ld      c,'P'
        call    BIOS_PUNCH
        call    BIOS_READER
        call    BIOS_HOME
        ld      c,1
        ld      e,0
        call    BIOS_SELDSK
        ld      bc,3
        call    BIOS_SETTRK
        ld      bc,4
        call    BIOS_SETSEC
        ld      bc,buffer
        call    BIOS_SETDMA
        call    BIOS_READ
        ld      c,0
        call    BIOS_WRITE
        call    BIOS_LISTST
        ld      bc,5
        ld      de,0
        call    BIOS_SECTRAN
        ld      c,0
        call    BIOS_SELDSK
        ld      c,9
        call    BIOS_SELDSK

        ld      hl,t_regs
        call    pr_str
        push    ix
        pop     hl
        call    pr_hex16
        call    pr_space
        push    iy
        pop     hl
        call    pr_hex16
        exx
        push    hl
        push    de
        push    bc
        exx
        pop     hl
        call    pr_space
        call    pr_hex16
        pop     hl
        call    pr_space
        call    pr_hex16
        pop     hl
        call    pr_space
        call    pr_hex16
        ex      af,af'
        push    af
        ex      af,af'
        pop     hl
        call    pr_space
        call    pr_hex16
        call    pr_crlf
        TEST_END

; Call the entry at HL with BC = DE (and DE = 0) on a stack whose next 64
; bytes hold 0x55; A = how many bytes below our SP the entry changed.
measure:
        ld      (m_target),hl
        ld      hl,0
        add     hl,sp
        ld      (m_sp),hl
        ld      b,64
m_fill:
        dec     hl
        ld      (hl),0x55
        djnz    m_fill
        ld      b,d
        ld      c,e
        ld      de,0
        call    m_call
        ld      hl,(m_sp)
        ld      de,-64
        add     hl,de                   ; lowest byte of the filled area
        ld      b,64
m_scan:
        ld      a,(hl)
        cp      0x55
        jr      nz,m_found
        inc     hl
        djnz    m_scan
m_found:
        ld      a,b                     ; bytes from the first change up to SP
        ret
m_call:
        ld      hl,(m_target)
        jp      (hl)

depth_list:
        .word   BIOS_CONST, 0
        .word   BIOS_CONIN, 0
        .word   BIOS_CONOUT, '*'
        .word   BIOS_LIST, 'L'
        .word   BIOS_PUNCH, 'P'
        .word   BIOS_READER, 0
        .word   BIOS_HOME, 0
        .word   BIOS_SELDSK, 0
        .word   BIOS_SETTRK, 2
        .word   BIOS_SETSEC, 1
        .word   BIOS_SETDMA, buffer
        .word   BIOS_READ, 0
        .word   BIOS_LISTST, 0
        .word   BIOS_SECTRAN, 7
        .word   0

t_c:        .ascii  "C="
            .byte   0
t_sp:       .ascii  " SP="
            .byte   0
t_p0:       .ascii  "P0="
            .byte   0
t_const:    .ascii  " CONST="
            .byte   0
t_conin:    .ascii  " CONIN="
            .byte   0
t_reader:   .ascii  " READER="
            .byte   0
t_listst:   .ascii  " LISTST="
            .byte   0
t_depth:    .ascii  "DEPTH="
            .byte   0
t_regs:     .ascii  "REGS="
            .byte   0

entry_sp:   .word   0
entry_c:    .byte   0
m_target:   .word   0
m_sp:       .word   0
buffer:     .space  128
            .space  128
stack_top:

        .include "print.inc"
