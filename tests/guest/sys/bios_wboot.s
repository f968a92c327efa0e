; System image for the BIOS tests: warm start.  The image is the full 0x1600
; bytes of a system, so WBOOT reloads all of it: a counting pattern at
; 0xE800 (CCP area), zeros at 0xF000-0xF7FF (BDOS area) and a marker text in
; the very last 16 bytes, 0xF9F0-0xF9FF.  Anything in this image is reloaded
; with it, so the phase lives in the TPA, at 0x0200.
;
; Phase 0 (entered by BOOT): garble all three areas and page zero, set
;   IOBYTE 0x95, drive/user 0x31, DMA 0x3000, then enter WBOOT through the
;   jump table.
; Phase 1: report, check DMA 0x0080 with a READ, set drive/user 0x27 (no
;   such drive) and warm start the usual way, JP 0.
; Phase 2: report and stop.
;
; Report line: "WBOOT C=cc P0=<8 bytes> PAT=ok ZERO=ok MARK=<16 chars>"
        .include "bios_test.inc"

PHASE       .equ    0x0200
PATTERN     .equ    CCP_BASE + 0x400
ZEROS       .equ    0xF000
MARK        .equ    0xF9F0

start:
        ld      sp,stack_top
        ld      a,c
        ld      (entry_c),a
        ld      a,(PHASE)
        or      a
        jp      nz,warm

        SAY     t_boot
        ld      a,(entry_c)
        call    pr_hex8
        call    pr_crlf

        ld      hl,PATTERN
        ld      bc,0x100
        call    garble
        ld      hl,ZEROS
        ld      bc,0x800
        call    garble
        ld      hl,MARK
        ld      bc,16
        call    garble
        ld      hl,0
        ld      bc,8
        call    garble
        ld      a,0x95
        ld      (IOBYTE),a
        ld      a,0x31
        ld      (CDISK),a
        ld      bc,0x3000
        call    BIOS_SETDMA
        ld      a,1
        ld      (PHASE),a
        jp      BIOS_WBOOT

warm:
        SAY     t_wboot
        ld      a,(entry_c)
        call    pr_hex8
        SAY     t_p0
        ld      hl,0
        ld      b,8
        call    pr_bytes

        SAY     t_pat
        ld      hl,PATTERN
        ld      b,0
        ld      c,0
pat_next:
        ld      a,(hl)
        cp      c
        jr      nz,pat_bad
        inc     hl
        inc     c
        djnz    pat_next
        SAY     t_ok
        jr      pat_done
pat_bad:
        SAY     t_bad
pat_done:

        SAY     t_zero
        ld      hl,ZEROS
        ld      bc,0x800
zero_next:
        ld      a,(hl)
        or      a
        jr      nz,zero_bad
        inc     hl
        dec     bc
        ld      a,b
        or      c
        jr      nz,zero_next
        SAY     t_ok
        jr      zero_done
zero_bad:
        SAY     t_bad
zero_done:

        SAY     t_mark
        ld      hl,MARK
        ld      b,16
mark_next:
        ld      c,(hl)
        call    pr_char
        inc     hl
        djnz    mark_next
        call    pr_crlf

        ld      a,(PHASE)
        cp      2
        jr      z,finish

        ; the DMA address must be 0x0080 again: read an empty drive A
        ; directory sector without calling SETDMA
        ld      hl,DEFAULT_DMA
        ld      bc,128
        call    clear
        ld      c,0
        ld      e,0
        call    BIOS_SELDSK
        ld      bc,2
        call    BIOS_SETTRK
        ld      bc,1
        call    BIOS_SETSEC
        call    BIOS_READ
        push    af
        SAY     t_dma
        pop     af
        call    pr_hex8
        call    pr_space
        ld      a,(DEFAULT_DMA)
        call    pr_hex8
        call    pr_space
        ld      a,(DEFAULT_DMA + 127)
        call    pr_hex8
        call    pr_space
        ld      a,(0x3000)
        call    pr_hex8
        call    pr_crlf

        ld      a,0x27
        ld      (CDISK),a
        ld      a,2
        ld      (PHASE),a
        jp      WBOOT_VECTOR

finish:
        TEST_END

; BC bytes from HL set to 0xEE
garble:
        ld      (hl),0xEE
        inc     hl
        dec     bc
        ld      a,b
        or      c
        jr      nz,garble
        ret

; BC bytes from HL set to 0
clear:
        ld      (hl),0
        inc     hl
        dec     bc
        ld      a,b
        or      c
        jr      nz,clear
        ret

t_boot:     .ascii  "BOOT C="
            .byte   0
t_wboot:    .ascii  "WBOOT C="
            .byte   0
t_p0:       .ascii  " P0="
            .byte   0
t_pat:      .ascii  " PAT="
            .byte   0
t_zero:     .ascii  " ZERO="
            .byte   0
t_mark:     .ascii  " MARK="
            .byte   0
t_dma:      .ascii  "DMA="
            .byte   0
t_ok:       .ascii  "ok"
            .byte   0
t_bad:      .ascii  "BAD"
            .byte   0

entry_c:    .byte   0
            .space  128
stack_top:

        .include "print.inc"

        .org    PATTERN - CCP_BASE
        .set    value, 0
        .rept   256
        .byte   value
        .set    value, value + 1
        .endr
        .org    MARK - CCP_BASE
        .ascii  "WBOOT-MARKER-OK!"
