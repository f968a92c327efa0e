; System image for the BIOS tests: sector writes and reads through SELDSK,
; SETTRK, SETSEC, SETDMA, READ and WRITE, on drive B (given with -B so the
; host file shows where the bytes went) and on an empty drive A.
;
; Output, one line each:
;   W=ss                 write pattern A to B: track 5 sector 9
;   R=ss SAME            read it back
;   A=ss xx              the same sector of drive A: status, first byte
;   B4=hhhh R=ss SAME    SELDSK 4 fails and leaves B selected
;   LAST=ss R=ss SAME    pattern B to B: track 76 sector 26, read back
;   BAD=ss ss ss ss ss   reads of track 77, sector 0, sector 27,
;                        track 0x0102, sector 0x0101
;   WBAD=ss ss           writes of track 77 and track 0x0105 sector 1
        .include "bios_test.inc"

        .macro  XFER drive, track, sector, dma, entry
        ld      c,\drive
        ld      e,0
        call    BIOS_SELDSK
        ld      bc,\track
        call    BIOS_SETTRK
        ld      bc,\sector
        call    BIOS_SETSEC
        ld      bc,\dma
        call    BIOS_SETDMA
        ld      c,0
        call    \entry
        .endm

start:
        ld      sp,stack_top

        ; pattern A: byte i = 7 i + 0x11
        ld      hl,buf_a
        ld      b,128
        ld      a,0x11
fill_a:
        ld      (hl),a
        add     a,7
        inc     hl
        djnz    fill_a
        ; pattern B: byte i = 0xFF - i
        ld      hl,buf_b
        ld      b,128
        ld      a,0xFF
fill_b:
        ld      (hl),a
        dec     a
        inc     hl
        djnz    fill_b

        SAY     t_w
        XFER    1, 5, 9, buf_a, BIOS_WRITE
        call    pr_hex8
        call    pr_crlf

        SAY     t_r
        call    clear_r
        XFER    1, 5, 9, buf_r, BIOS_READ
        call    pr_hex8
        ld      de,buf_a
        call    compare
        call    pr_crlf

        SAY     t_a
        call    clear_r
        XFER    0, 5, 9, buf_r, BIOS_READ
        call    pr_hex8
        call    pr_space
        ld      a,(buf_r)
        call    pr_hex8
        call    pr_crlf

        SAY     t_b4
        ld      c,1
        ld      e,0
        call    BIOS_SELDSK
        ld      c,4
        ld      e,0
        call    BIOS_SELDSK
        call    pr_hex16
        SAY     t_r2
        call    clear_r
        ld      bc,5
        call    BIOS_SETTRK
        ld      bc,9
        call    BIOS_SETSEC
        ld      bc,buf_r
        call    BIOS_SETDMA
        call    BIOS_READ
        call    pr_hex8
        ld      de,buf_a
        call    compare
        call    pr_crlf

        SAY     t_last
        XFER    1, 76, 26, buf_b, BIOS_WRITE
        call    pr_hex8
        SAY     t_r2
        call    clear_r
        XFER    1, 76, 26, buf_r, BIOS_READ
        call    pr_hex8
        ld      de,buf_b
        call    compare
        call    pr_crlf

        SAY     t_bad
        XFER    1, 77, 1, buf_r, BIOS_READ
        call    pr_hex8
        call    pr_space
        XFER    1, 0, 0, buf_r, BIOS_READ
        call    pr_hex8
        call    pr_space
        XFER    1, 0, 27, buf_r, BIOS_READ
        call    pr_hex8
        call    pr_space
        XFER    1, 0x0102, 1, buf_r, BIOS_READ
        call    pr_hex8
        call    pr_space
        XFER    1, 2, 0x0101, buf_r, BIOS_READ
        call    pr_hex8
        call    pr_crlf

        SAY     t_wbad
        XFER    1, 77, 1, buf_a, BIOS_WRITE
        call    pr_hex8
        call    pr_space
        XFER    1, 0x0105, 1, buf_a, BIOS_WRITE
        call    pr_hex8
        call    pr_crlf
        TEST_END

clear_r:
        ld      hl,buf_r
        ld      b,128
clear_next:
        ld      (hl),0
        inc     hl
        djnz    clear_next
        ret

; " SAME" if buf_r matches the 128 bytes at DE, else " DIFF"
compare:
        ld      hl,buf_r
        ld      b,128
compare_next:
        ld      a,(de)
        cp      (hl)
        jr      nz,compare_diff
        inc     hl
        inc     de
        djnz    compare_next
        SAY     t_same
        ret
compare_diff:
        SAY     t_diff
        ret

t_w:        .ascii  "W="
            .byte   0
t_r:        .ascii  "R="
            .byte   0
t_r2:       .ascii  " R="
            .byte   0
t_a:        .ascii  "A="
            .byte   0
t_b4:       .ascii  "B4="
            .byte   0
t_last:     .ascii  "LAST="
            .byte   0
t_bad:      .ascii  "BAD="
            .byte   0
t_wbad:     .ascii  "WBAD="
            .byte   0
t_same:     .ascii  " SAME"
            .byte   0
t_diff:     .ascii  " DIFF"
            .byte   0

buf_a:      .space  128
buf_b:      .space  128
buf_r:      .space  128
            .space  128
stack_top:

        .include "print.inc"
