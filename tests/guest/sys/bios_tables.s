; System image for the BIOS tests: the disk tables as CP/M sees them, before
; and after the BDOS-owned buffers (DIRBUF, every CSV and ALV) are scribbled
; over, which would break the BIOS if they overlapped its code or tables.
;
; Output:
;   SP=ssss                          the stack BOOT entered us with
;   one block:
;     Dd=hhhh:<16 DPH bytes>         SELDSK for drives 0-3 (E = 0)
;     D4=hhhh                        SELDSK 4
;     DPB=<15 bytes>
;     XLT=<26 SECTRAN results, 4 hex digits each>
;     NOXLT=hhhh hhhh                SECTRAN with DE = 0, BC = 0x1234 and 0x0019
;   FILLED
;   the block again
;   SYS=ss cmp                       READ of drive A track 0 sector 2, compared
;                                    with this image's first 128 bytes
        .include "bios_test.inc"

start:
        ld      (entry_sp),sp
        ld      sp,stack_top
        ld      hl,t_sp
        call    pr_str
        ld      hl,(entry_sp)
        call    pr_hex16
        call    pr_crlf

        call    tables

        ; fill every BDOS-owned buffer with 0xAA
        ld      c,0
fill_drive:
        push    bc
        ld      e,0
        call    BIOS_SELDSK
        ld      de,8                    ; DIRBUF
        add     hl,de
        ld      b,128
        call    fill_at
        inc     hl                      ; skip the DPB, on to the CSV
        inc     hl
        ld      b,16
        call    fill_at
        ld      b,31                    ; the ALV follows at once
        call    fill_at
        pop     bc
        inc     c
        ld      a,c
        cp      4
        jr      nz,fill_drive
        ld      hl,t_filled
        call    pr_str
        call    pr_crlf

        call    tables

        ; the transfer code must still work
        ld      c,0
        ld      e,0
        call    BIOS_SELDSK
        ld      bc,0
        call    BIOS_SETTRK
        ld      bc,2
        call    BIOS_SETSEC
        ld      bc,buffer
        call    BIOS_SETDMA
        call    BIOS_READ
        push    af
        ld      hl,t_sys
        call    pr_str
        pop     af
        call    pr_hex8
        call    pr_space
        ld      hl,buffer
        ld      de,CCP_BASE
        ld      b,128
cmp_next:
        ld      a,(de)
        cp      (hl)
        jr      nz,cmp_bad
        inc     hl
        inc     de
        djnz    cmp_next
        ld      hl,t_same
        jr      cmp_done
cmp_bad:
        ld      hl,t_diff
cmp_done:
        call    pr_str
        call    pr_crlf
        TEST_END

; B bytes of 0xAA at the buffer whose address is the word at HL; HL moves on
; past the word.
fill_at:
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        push    hl
fill_next:
        ld      a,0xAA
        ld      (de),a
        inc     de
        djnz    fill_next
        pop     hl
        inc     hl
        ret

tables:
        ld      c,0
tables_drive:
        ld      a,c
        cp      5
        jr      z,tables_dpb
        push    bc
        ld      hl,t_d
        call    pr_str
        ld      a,c
        add     a,'0'
        ld      c,a
        call    pr_char
        ld      c,'='
        call    pr_char
        pop     bc
        push    bc
        ld      e,0
        call    BIOS_SELDSK
        call    pr_hex16
        ld      a,h
        or      l
        jr      z,tables_nodph
        ld      c,':'
        call    pr_char
        ld      b,16
        call    pr_bytes
tables_nodph:
        call    pr_crlf
        pop     bc
        inc     c
        jr      tables_drive

tables_dpb:
        ld      c,0
        ld      e,0
        call    BIOS_SELDSK
        ld      (dph0),hl
        ld      hl,t_dpb
        call    pr_str
        ld      hl,(dph0)
        ld      de,10
        add     hl,de
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        ex      de,hl
        ld      b,15
        call    pr_bytes
        call    pr_crlf

        ld      hl,t_xlt
        call    pr_str
        ld      hl,(dph0)
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        ld      (xlt_addr),de
        ld      bc,0
xlt_next:
        push    bc
        ld      de,(xlt_addr)
        call    BIOS_SECTRAN
        call    pr_hex16
        pop     bc
        inc     bc
        ld      a,c
        cp      26
        jr      z,xlt_done
        call    pr_space
        jr      xlt_next
xlt_done:
        call    pr_crlf

        ld      hl,t_noxlt
        call    pr_str
        ld      bc,0x1234
        ld      de,0
        call    BIOS_SECTRAN
        call    pr_hex16
        call    pr_space
        ld      bc,0x0019
        ld      de,0
        call    BIOS_SECTRAN
        call    pr_hex16
        jp      pr_crlf

t_sp:       .ascii  "SP="
            .byte   0
t_d:        .ascii  "D"
            .byte   0
t_dpb:      .ascii  "DPB="
            .byte   0
t_xlt:      .ascii  "XLT="
            .byte   0
t_noxlt:    .ascii  "NOXLT="
            .byte   0
t_filled:   .ascii  "FILLED"
            .byte   0
t_sys:      .ascii  "SYS="
            .byte   0
t_same:     .ascii  "SAME"
            .byte   0
t_diff:     .ascii  "DIFF"
            .byte   0

entry_sp:   .word   0
dph0:       .word   0
xlt_addr:   .word   0
buffer:     .space  128
            .space  128
stack_top:

        .include "print.inc"
