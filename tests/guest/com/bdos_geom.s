; The BDOS takes the disk layout from the DPB only.  This program rewrites
; the BIOS's DPB for drive A (then logs the drive in again) to another
; layout on the same tracks, runs files through it, and puts the DPB back:
;   A  2K blocks, EXM = 1: one directory entry holds two 16K extents
;   B  2K blocks, DSM = 256: block numbers take two bytes in an entry
;      (the allocation vector then runs two bytes into drive B's, which
;      this program never uses; blocks past the end are never reached)

        .include "cpm.inc"
        .org    0

start:  ld      sp,stack
        ld      c,F_GETDPB
        call    BDOS
        ld      (dpbptr),hl
        ld      de,saved
        ld      bc,DPB_SIZE
        ldir
        ld      hl,layout_a
        ld      a,(DEFAULT_DMA+2)
        cp      'A'
        jr      z,st1
        ld      hl,layout_b
st1:    ld      de,(dpbptr)
        inc     de
        inc     de                      ; SPT stays
        ld      bc,9                    ; BSH BLM EXM DSM DRM AL0 AL1
        ldir
        ld      de,1
        ld      c,F_RESETDRV
        call    BDOS

        call    t_msg
        .ascii  "FREE=$"
        call    freeblk
        ld      de,fg
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
        ld      de,fg
        ld      bc,300
        call    t_writeseq
        ld      de,fg
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        call    t_crlf

; the directory as it now is: one entry per EXM+1 extents
        call    t_msg
        .ascii  "DIR EX/RC $"
        ld      de,fany
        ld      c,F_FIRST
dr1:    call    BDOS
        cp      0xFF
        jr      z,dr2
        rrca
        rrca
        rrca
        add     a,DEFAULT_DMA+DIR_EX
        ld      l,a
        ld      h,0
        ld      a,(hl)                  ; EX
        call    t_hex
        inc     hl
        inc     hl
        inc     hl
        ld      a,'/'
        call    t_chr
        ld      a,(hl)                  ; RC
        call    t_hexsp
        ld      c,F_NEXT
        jr      dr1
dr2:    call    t_crlf

; read it all back in order: open gives the first extent, RC 80h because
; the entry goes on past it
        call    t_msg
        .ascii  "READ $"
        ld      de,fg
        call    t_open
        ld      a,(fg+FCB_RC)
        call    t_ahex
        .ascii  "RC=$"
        call    t_readback
        ld      hl,(t_bad)
        call    t_hldec
        .ascii  "BAD=$"
        call    t_crlf

        call    t_msg
        .ascii  "RANDOM$"
        ld      hl,130
        call    rread
        ld      hl,299
        call    rread
        ld      hl,0
        call    rread
        ld      hl,256
        call    rread
        ld      hl,300
        call    rread
        ld      hl,512
        call    rread
        ld      hl,700
        call    rwrite
        ld      hl,600                  ; extent 4 shares the entry of 5
        call    rread
        ld      hl,700
        call    rread
        ld      hl,130
        call    rread
        call    t_crlf
        ld      de,fg
        ld      c,F_SIZE
        call    BDOS
        ld      hl,(fg+FCB_R0)
        call    t_hldec
        .ascii  "SIZE=$"
        ld      de,fg
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        call    t_crlf

        ld      de,fg
        ld      c,F_DELETE
        call    BDOS
        call    t_ahex
        .ascii  "ERA=$"
        call    t_msg
        .ascii  "FREE=$"
        call    freeblk

        ld      hl,saved
        ld      de,(dpbptr)
        ld      bc,DPB_SIZE
        ldir
        ld      de,1
        ld      c,F_RESETDRV
        call    BDOS
        jp      t_end

; HL = record: random read; " record=result", + or - for the record's pattern
rread:  call    setrand
        push    hl
        ld      c,F_READRAND
        call    BDOS
        pop     hl
        call    t_sp
        call    t_dec16
        call    t_msg
        .ascii  "=$"
        call    t_hex
        or      a
        ret     nz
        jp      t_verdict

; HL = record: random write of its pattern
rwrite: push    hl
        ld      de,DEFAULT_DMA
        call    t_pattern
        pop     hl
        call    setrand
        call    t_msg
        .ascii  " W$"                   ; a write among the reads
        call    t_dec16
        call    t_msg
        .ascii  "=$"
        ld      c,F_WRITERAND
        call    BDOS
        jp      t_hex


; HL = record into R0-R2 of fg; DE = fg, HL kept
setrand:
        ld      (fg+FCB_R0),hl
        xor     a
        ld      (fg+FCB_R2),a
        ld      de,fg
        ret

; prints the free blocks on the current disk and ends the line
freeblk:
        call    t_freeblk
        call    t_dec16
        jp      t_crlf


        .include "bdos_testlib.inc"

; BSH BLM EXM DSM DRM AL0 AL1
layout_a:
        .byte   4, 15, 1
        .word   120, 63
        .byte   0x80, 0
layout_b:
        .byte   4, 15, 0
        .word   256, 63
        .byte   0x80, 0
fg:     .byte   0
        .ascii  "G       DAT"
        .space  24
fany:   .byte   0
        .ascii  "???????????"
        .space  24
dpbptr: .word   0
saved:  .space  15
; pads the program to exactly eleven records in two 1K blocks: the test
; reads its own directory entry under each rewritten layout
        .space  0x500 - (. - start)
        .space  128

stack:
