; CLOSEWT: makes FULL.DAT, writes one whole 16 KiB extent (128 records
; of 'F') and closes it, prints '!' and waits for a key.  A file that ends
; on an extent boundary looks, at its close, like one whose next extent is
; about to be made: the folder drive tests see whether it reaches the host
; while the program waits.

        .include "cpm.inc"

RECORDS         .equ    128

        ld      de,fcb
        ld      c,F_MAKE
        call    BDOS
        ld      hl,DEFAULT_DMA
        ld      b,RECORD_SIZE
fill:
        ld      (hl),'F'
        inc     hl
        djnz    fill
        ld      b,RECORDS
write:
        push    bc
        ld      de,fcb
        ld      c,F_WRITE
        call    BDOS
        pop     bc
        djnz    write
        ld      de,fcb
        ld      c,F_CLOSE
        call    BDOS
        ld      e,'!'
        ld      c,F_CONOUT
        call    BDOS
        ld      c,F_CONIN
        call    BDOS
        ret

fcb:    .byte   0
        .ascii  "FULL    DAT"
        .space  FCB_SIZE - 1 - FILENAME_LEN
